// The skill endpoints on a real manager with the fake provider: the setup agent provisioning
// a Python venv and Node modules with a real shell, its events on /api/events and the server
// it starts; the step limit; list, install refusals, start, stop, uninstall, configuration,
// push and feedback over HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "manager_fixture.hpp"
#include "stores/companies.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

// Creates missing parent folders and replaces existing content. The temporary stream closes at the
// end of its statement, so the file is complete when this returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Appends one line to starts.log in its folder when it starts, so a test can count starts.
constexpr const char* kServer = R"PY(
import http.server, sys, os
port = int(sys.argv[sys.argv.index("--port") + 1])
d = sys.argv[sys.argv.index("--dir") + 1]
with open(os.path.join(d, "starts.log"), "a") as f: f.write("start\n")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Tests lay out skill folders on disk, script the setup agent for each skill and drive the manager
// over HTTP. Results are checked in the replies, the event streams and the files.
class SkillEndpointsTest : public ManagerWithFakeTest {
 protected:
  // The folder of the default company. Another company has its own folder beside it, with the
  // company id as a suffix.
  fs::path skills() const { return dir() / "config" / "ai" / "skills"; }

  // The setup agent's steps per skill; a skill without script answers `fallback` forever.
  void script_setup(std::map<std::string, std::vector<FakeReply>> steps, std::optional<FakeReply> fallback = {}) {
    // The handler outlives this call, so the queues are held by a shared pointer that it captures.
    // The mutex beside them guards the queues, because setups of different skills may ask for
    // their next step at the same time.
    auto state = std::make_shared<std::pair<std::mutex, std::map<std::string, std::deque<FakeReply>>>>();
    for (auto& [k, v] : steps) state->second[k] = std::deque<FakeReply>(v.begin(), v.end());
    fake_.on_request([state, fallback](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      // The setup prompt names its skill in quotes after this phrase, which is how one handler can
      // serve several scripts.
      const std::string marker = "environment provisioning agent for the skill '";
      size_t at = r.body.find(marker);
      // A request without the phrase does not come from the setup agent. It gets a neutral answer
      // and uses up no scripted step.
      if (at == std::string::npos) return FakeReply::text("CONTINUE");
      // Takes the text between the phrase and the next quote: a prompt with "for the skill
      // 'pyenv'" gives pyenv.
      const std::string name = r.body.substr(at + marker.size(), r.body.find('\'', at + marker.size()) - at - marker.size());
      std::lock_guard g(state->first);
      // Indexing creates an empty queue for a skill without a script, so such a skill and one
      // whose script has run out both end up at the fallback.
      auto& q = state->second[name];
      if (q.empty()) return fallback ? *fallback : FakeReply::text("no more steps");
      FakeReply next = q.front();
      q.pop_front();
      return next;
    });
  }
  static FakeReply tool(const std::string& name, const Json& args, std::string text = "") {
    // The counter is shared by the whole process, so the call ids t1, t2 and so on stay distinct
    // across scripts.
    static int n = 0;
    return FakeReply::text(std::move(text)).with_tool_call(FakeToolCall{"t" + std::to_string(++n), name, args.dump()});
  }
  // Returns null when the list is not valid JSON or has no such skill, so callers that poll test
  // is_object() before reading a field.
  Json skill_entry(const std::string& name, std::vector<std::string> headers = {}) {
    auto r = send("GET", "/api/skills", std::nullopt, 200, std::move(headers));
    auto list = core::json::parse(r.body);
    if (!list.ok()) return nullptr;
    for (const auto& s : (*list)["skills"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  bool status_is(const std::string& name, const std::string& status) {
    // An install goes on after its request has returned, so the status is polled instead of read
    // once.
    return eventually([&] {
      Json s = skill_entry(name);
      return s.is_object() && s["status"] == status;
    });
  }
};

// Three skills cover three endings of a setup: a venv followed by a server start, Node modules,
// and an agent that never finishes. The commands really run, so python3 with venv, npm and node
// must be on the machine.
TEST_F(SkillEndpointsTest, SetupAgentProvisionsPythonAndNodeSkills) {
  put(skills() / "pyenv" / "SKILL.md",
      "---\nname: pyenv\ndescription: Python skill\nenv: python\nsetup: setup.md\nserver: server.py\ninteractive: true\n---\nUse it.");
  put(skills() / "pyenv" / "setup.md", "Create env/.venv.");
  put(skills() / "pyenv" / "server.py", kServer);
  put(skills() / "nodeenv" / "SKILL.md", "---\nname: nodeenv\ndescription: Node skill\nenv: node\n---\nUse it.");
  // The dependency is a local folder, so npm can install it with --offline and no registry is
  // needed.
  put(skills() / "nodeenv" / "localdep" / "package.json", R"({"name":"localdep","version":"1.0.0","main":"index.js"})");
  put(skills() / "nodeenv" / "localdep" / "index.js", "module.exports = 42;\n");
  put(skills() / "loop" / "SKILL.md", "---\nname: loop\n---\nLoops.");
  // pyenv creates the venv and then runs its python, which prints [1]. nodeenv writes a
  // package.json, installs, and checks that the module exports 42. loop has no script, so it gets
  // the fallback, which asks for another harmless command at each step.
  script_setup(
      {{"pyenv",
        {tool("run_bash", {{"command", "/usr/bin/python3 -m venv --without-pip env/.venv"}, {"timeout", 120}},
              "Creating the venv\n"),
         tool("run_bash", {{"command", "env/.venv/bin/python -c \"import json; print(json.dumps([1]))\""}}),
         tool("final_answer", {{"answer", "venv ready"}})}},
       {"nodeenv",
        {tool("write_file", {{"path", "env/package.json"},
                             {"content", R"({"name":"e","version":"1.0.0","dependencies":{"localdep":"file:../localdep"}})"}}),
         tool("run_bash", {{"command", "npm --prefix env install --offline --no-audit --no-fund"}, {"timeout", 300}}),
         tool("run_bash", {{"command", "node -e \"process.exit(require('./env/node_modules/localdep') === 42 ? 0 : 7)\""}}),
         tool("final_answer", {{"answer", "modules ready"}})}}},
      tool("run_bash", {{"command", "true"}}));
  start_manager();
  auto events = open_events("/api/events");

  send("POST", "/api/skills/pyenv/install", Json::object());
  Json started = wait_for(*events, "skill.setup.started");
  EXPECT_EQ(started["name"], "pyenv") << started.dump();
  // The log event carries the text the agent sent along with its tool call, without the trailing
  // newline.
  Json log = wait_for(*events, "skill.setup.log");
  EXPECT_EQ(log.dump(), R"({"skill":"pyenv","log":"Creating the venv"})");
  Json done = wait_for(*events, "skill.setup.completed", std::chrono::seconds(60 * testing_support::kTimeScale));
  EXPECT_EQ(done.dump(), R"({"skill":"pyenv","summary":"venv ready"})");
  EXPECT_TRUE(fs::exists(skills() / "pyenv" / "env" / ".venv" / "bin" / "python"));
  // The tool results went back to the model.
  EXPECT_NE(sent_to_model().find(stored("[1]\n")), std::string::npos);
  // The server starts after success, in the venv's python.
  EXPECT_TRUE(eventually([&] {
    // The completed event comes before the server is up, so the list is polled until it shows a
    // running server with a port.
    Json s = skill_entry("pyenv");
    return s.is_object() && s["status"] == "installed" && s["server_running"] == true && s["port"] != 0;
  })) << skill_entry("pyenv").dump();

  send("POST", "/api/skills/nodeenv/install", Json::object());
  Json node_done = wait_for(*events, "skill.setup.completed", std::chrono::seconds(120 * testing_support::kTimeScale));
  EXPECT_EQ(node_done.dump(), R"({"skill":"nodeenv","summary":"modules ready"})") << sent_to_model().substr(0, 0);
  EXPECT_TRUE(fs::exists(skills() / "nodeenv" / "env" / "node_modules" / "localdep" / "index.js"));

  // 25 steps that each ask for a tool and never finish.
  send("POST", "/api/skills/loop/install", Json::object());
  // The fallback never gives a final answer, so the agent stops at its step limit. The same error
  // must appear both in this event and in the skill's list entry.
  Json err = wait_for(*events, "skill.setup.error", std::chrono::seconds(120 * testing_support::kTimeScale));
  EXPECT_EQ(err.dump(), R"({"skill":"loop","error":"Setup exceeded 25 steps without final_answer."})");
  Json loop = skill_entry("loop");
  EXPECT_EQ(loop["status"], "error");
  EXPECT_EQ(loop["error"], "Setup exceeded 25 steps without final_answer.");
}

TEST_F(SkillEndpointsTest, ListInstallStartStopUninstallAndConfig) {
  // The company is created directly in the data folder before the manager starts, so its id is
  // already known when the requests below name it.
  companies::CompanyStore store(dir());
  auto acme = store.create("Acme");
  ASSERT_TRUE(acme.ok());
  put(skills() / "b" / "SKILL.md", "---\nname: b\n---\nB");
  put(skills() / "a" / "SKILL.md", "---\nname: a\n---\nA");
  put(skills() / "weather" / "SKILL.md", "---\nname: weather\n---\nW");
  // The folder name differs from the skill's name here: requests use web-search while the folder
  // is web.search. The two web folders share the part before the dot, which the uninstall checks
  // below depend on.
  put(skills() / "web.search" / "SKILL.md", "---\nname: web-search\n---\nS");
  put(skills() / "web.fetch" / "SKILL.md", "---\nname: web-fetch\n---\nF");
  put(skills() / "srv" / "SKILL.md", "---\nname: srv\nserver: server.py\ninteractive: true\n---\nS");
  put(skills() / "srv" / "server.py", kServer);
  put(skills() / "cfg" / "SKILL.md", "---\nname: cfg\n---\nC");
  // The schema is deliberately awkward: z is declared twice with different types, a has no type,
  // and the last entry has no key. The saved values below show how each is treated.
  put(skills() / "cfg" / "config.json",
      R"({"title":"T","fields":[{"key":"z","type":"number"},{"key":"on","type":"boolean","default":true},{"key":"a"},{"key":"z","type":"boolean"},{"type":"x"}]})");
  put(skills() / "slow" / "SKILL.md", "---\nname: slow\n---\nS");
  // The 150 ms pace keeps the setup of slow running while the second install request arrives and
  // is refused.
  script_setup({{"slow", {FakeReply::text("Taking my time.").split(2).pace(std::chrono::milliseconds(150))}}},
               FakeReply::text("Nothing to do."));
  start_manager();
  auto events = open_events("/api/events");

  // List: default company, then a company of its own (an empty folder), then an unknown id.
  Json list = call("GET", "/api/skills");
  std::vector<std::string> names;
  for (const auto& s : list["skills"]) names.push_back(s["name"]);
  // The list is sorted by skill name, not by creation: b was written before a.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "cfg", "slow", "srv", "weather", "web-fetch", "web-search"}));
  EXPECT_TRUE(list["folder"].get<std::string>().ends_with("config/ai/skills"));
  EXPECT_EQ(list["company"], "default");
  auto own = core::json::parse(send("GET", "/api/skills", std::nullopt, 200, {"x-company-id: " + acme->id}).body);
  EXPECT_EQ((*own)["skills"].size(), 0u);
  EXPECT_EQ((*own)["company"], acme->id);
  EXPECT_TRUE((*own)["folder"].get<std::string>().ends_with("config/ai/skills-" + acme->id)) << own->dump();
  // An unknown company id falls back to the default company instead of failing.
  auto other = core::json::parse(send("GET", "/api/skills", std::nullopt, 200, {"x-company-id: nobody"}).body);
  EXPECT_EQ((*other)["company"], "default");

  // Install refusals; the body must be JSON.
  auto missing = send("POST", "/api/skills/nope/install", Json::object(), 400);
  EXPECT_EQ(missing.body, R"({"ok":false,"error":"Skill 'nope' not found"})");
  // An install request without a JSON body is refused with 415, and the unchanged "discovered"
  // status shows that no setup was started.
  send("POST", "/api/skills/a/install", std::nullopt, 415);
  EXPECT_EQ(skill_entry("a")["status"], "discovered");
  // The skill has no script, so the agent gets the plain text "Nothing to do." A reply without a
  // tool call ends the setup as a success.
  send("POST", "/api/skills/a/install", Json::object());
  EXPECT_TRUE(status_is("a", "installed"));
  send("POST", "/api/skills/slow/install", Json::object());
  EXPECT_EQ(send("POST", "/api/skills/slow/install", Json::object(), 400).body,
            R"({"ok":false,"error":"Skill 'slow' is already being installed"})");
  EXPECT_TRUE(status_is("slow", "installed"));

  // Start twice: one process, two events with one URL.
  Json first = call("POST", "/api/skills/srv/start");
  // Stops the test here on failure, since the checks below compare against the URL of this first
  // start.
  ASSERT_EQ(first["ok"], true) << first.dump();
  Json second = call("POST", "/api/skills/srv/start");
  EXPECT_EQ(second["url"], first["url"]);
  EXPECT_EQ(wait_for(*events, "skill.server.started")["url"], first["url"]);
  EXPECT_EQ(wait_for(*events, "skill.server.started")["url"], first["url"]);
  // server.py appends a line at each launch, so a single line proves that the second start reused
  // the running process.
  EXPECT_EQ(testing_support::read_file(skills() / "srv" / "starts.log"), "start\n");
  EXPECT_EQ(call("POST", "/api/skills/a/start").dump(), R"({"ok":false,"error":"Skill 'a' has no server"})");
  EXPECT_EQ(call("POST", "/api/skills/srv/stop").dump(), R"({"ok":true,"name":"srv"})");
  EXPECT_EQ(wait_for(*events, "skill.server.stopped")["skill"], "srv");
  EXPECT_EQ(skill_entry("srv")["server_running"], false);
  // Stopping is idempotent: a skill that does not exist also gets ok and a stopped event.
  EXPECT_EQ(call("POST", "/api/skills/ghost/stop").dump(), R"({"ok":true,"name":"ghost"})");
  EXPECT_EQ(wait_for(*events, "skill.server.stopped")["skill"], "ghost");

  // Uninstall: weather leaves the list; two folders that both become web.disabled.
  EXPECT_EQ(call("POST", "/api/skills/weather/uninstall").dump(), R"({"ok":true,"name":"weather"})");
  EXPECT_EQ(wait_for(*events, "skill.removed")["skill"], "weather");
  // Uninstalling renames the folder and deletes nothing. The list skips the renamed folder, so a
  // second uninstall no longer finds the skill.
  EXPECT_TRUE(fs::exists(skills() / "weather.disabled" / "SKILL.md"));
  EXPECT_TRUE(skill_entry("weather").is_null());
  EXPECT_EQ(call("POST", "/api/skills/weather/uninstall").dump(), R"({"ok":false,"error":"Skill 'weather' not found"})");
  // The part after the dot is replaced, so web.search becomes web.disabled. web.fetch would get
  // the same name, which is now taken by a folder with content, so its rename fails.
  EXPECT_EQ(call("POST", "/api/skills/web-search/uninstall")["ok"], true);
  EXPECT_TRUE(fs::exists(skills() / "web.disabled" / "SKILL.md"));
  Json clash = call("POST", "/api/skills/web-fetch/uninstall");
  EXPECT_EQ(clash["ok"], false);
  EXPECT_TRUE(clash["error"].get<std::string>().starts_with("Could not disable skill folder: ")) << clash.dump();
  // The failed rename must leave the skill listed and its folder in place.
  EXPECT_TRUE(skill_entry("web-fetch").is_object());
  EXPECT_TRUE(fs::exists(skills() / "web.fetch" / "SKILL.md"));

  // Configuration: the default schema, coercion in declaration order, refusals.
  EXPECT_EQ(call("GET", "/api/skills/a/config").dump(), R"({"ok":true,"name":"a","schema":{"fields":[]},"values":{}})");
  // Traced through the schema: a has no type, so 12 becomes "12"; on is boolean, so "YES" becomes
  // true; z takes the type of its later declaration, so "1" becomes true. extra is not declared
  // and is dropped. z keeps the place of its first declaration in the output.
  Json body = {{"values", {{"a", 12}, {"on", "YES"}, {"z", "1"}, {"extra", 1}}}};
  EXPECT_EQ(call("POST", "/api/skills/cfg/config", body).dump(),
            R"({"ok":true,"name":"cfg","values":{"z":true,"on":true,"a":"12"}})");
  const fs::path values = skills() / "cfg" / "config.values.json";
  // The file is indented by two spaces, keeps the declaration order and has no newline at the end.
  EXPECT_EQ(testing_support::read_file(values), "{\n  \"z\": true,\n  \"on\": true,\n  \"a\": \"12\"\n}");
  // The permission bits must be exactly read and write for the owner, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(values).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call("GET", "/api/skills/cfg/config")["schema"]["title"], "T");
  EXPECT_EQ(send("POST", "/api/skills/cfg/config", Json{{"values", {1, 2}}}, 400).body,
            R"({"ok":false,"error":"values must be an object"})");
  // Both the skill and the values are wrong here. The 404 shows that the skill is looked up before
  // the type of values is checked.
  EXPECT_EQ(send("POST", "/api/skills/ghost/config", Json{{"values", 5}}, 404).body,
            R"({"ok":false,"error":"Skill 'ghost' not found"})");
  // A body without values is malformed and gives 422, while values of the wrong type give the 400
  // above.
  send("POST", "/api/skills/cfg/config", Json::object(), 422);
  // The later declaration of z (a boolean without default) converts the number to null.
  EXPECT_EQ(call("POST", "/api/skills/cfg/config", Json{{"values", {{"z", 5}}}})["values"].dump(), R"({"z":null})");
  // A save replaces the earlier values instead of merging: on and a were not sent this time and
  // are gone, although on declares a default of true.
  EXPECT_EQ(testing_support::read_file(values), "{\n  \"z\": null\n}");
}

TEST_F(SkillEndpointsTest, PushAndFeedback) {
  script_streamed(FakeReply::text("<final>Seen.</final>"), FakeReply::text("<final>Seen.</final>"));
  start_manager();
  Json session = call("POST", "/api/sessions", Json{{"directory", dir().string()}});
  const std::string sid = session["id"];
  // Opened before the pushes, so each completed message can be awaited on it in turn.
  auto stream = open_events("/api/sessions/" + sid + "/events");

  // An empty part means that the expected value is built in the loop. The cases cover a default
  // push, "type" accepted in place of "kind", "Image" with a capital treated as text, and an
  // embed.
  struct Case { Json body; std::string part; } cases[] = {
      {Json::object(), ""},
      {Json{{"type", "image"}, {"data_url", "data:x"}, {"part_id", ""}},
       R"({"type":"skill_output","id":"","skill":"sk","kind":"image","url":null,"dataUrl":"data:x","caption":null})"},
      {Json{{"kind", "Image"}, {"text", "t"}, {"part_id", "p"}}, R"({"type":"text","id":"p","skill":"sk","text":"t"})"},
      {Json{{"kind", "embed"}, {"url", "u"}, {"part_id", "e"}, {"text", "c"}}, ""},
  };
  for (auto& c : cases) {
    Json r = call("POST", "/api/sessions/" + sid + "/skills/sk/push", c.body);
    ASSERT_EQ(r["ok"], true) << r.dump();
    Json completed = wait_for(*stream, "message.completed");
    const Json& msg = completed["message"];
    ASSERT_EQ(msg["parts"].size(), 1u) << completed.dump();
    const Json& part = msg["parts"][0];
    // Fixed parts are compared as text, key order included. The other two contain values known
    // only at run time: the message id for the embed and a generated id for the default push.
    if (!c.part.empty()) {
      EXPECT_EQ(part.dump(), c.part);
    } else if (part["type"] == "embed") {
      const Json want = {{"type", "embed"}, {"id", "e"}, {"skill", "sk"}, {"url", nullptr}, {"height", 400},
                         {"title", nullptr}, {"session_id", sid}, {"message_id", r["message_id"]}};
      EXPECT_EQ(part.dump(), want.dump());
      // An embed part has no text field, so the pushed text becomes the content of the message.
      EXPECT_EQ(msg["content"], "c");
    } else {
      EXPECT_EQ(part["type"], "text");
      // When no part_id is sent, an id of skill-push- and 12 hex digits is generated. An empty
      // part_id, as in the image case, is kept as it is.
      EXPECT_TRUE(std::regex_match(part["id"].get<std::string>(), std::regex("skill-push-[0-9a-f]{12}"))) << part.dump();
      EXPECT_EQ(part["text"], "");
    }
  }
  // An unknown session: refused, nothing stored.
  EXPECT_EQ(send("POST", "/api/sessions/ghost/skills/sk/push", Json::object(), 404).body,
            R"({"ok":false,"error":"Session 'ghost' not found"})");
  // The refused push must not have created a stored session under the unknown id.
  EXPECT_EQ(session_files().find("ghost"), std::string::npos);
  EXPECT_EQ(send("POST", "/api/sessions/ghost/skills/sk/feedback", Json::object(), 404).body,
            R"({"ok":false,"error":"Session 'ghost' not found"})");

  // Feedback on an idle session starts a turn.
  auto global = open_events("/api/events");
  Json fb = call("POST", "/api/sessions/" + sid + "/skills/sk/feedback", Json{{"payload", {1, 2}}, {"part_id", "w"}});
  // The session has no turn running, so the feedback is not queued and starts a turn at once.
  EXPECT_EQ(fb["queued"], false) << fb.dump();
  Json received = wait_for(*global, "skill.feedback.received");
  const Json want = {{"session_id", sid}, {"skill", "sk"}, {"message_id", fb["message_id"]}};
  EXPECT_EQ(received.dump(), want.dump());
  Json user = call("GET", "/api/sessions/" + sid);
  // The feedback has a payload but no text, so the message content is a sentence built from the
  // skill's name and the payload as compact JSON.
  EXPECT_NE(user.dump().find(R"("content":"Skill 'sk' sent: [1,2]")"), std::string::npos);
  EXPECT_NE(user.dump().find(R"({"type":"skill_feedback","skill":"sk","part_id":"w","feedback_type":null,"payload":[1,2]})"),
            std::string::npos) << user.dump();
  // The turn runs after the feedback request has returned, so wait for it before looking at what
  // reached the model.
  EXPECT_TRUE(eventually([&] { return session_idle(sid); }));
  EXPECT_NE(sent_to_model().find("Skill 'sk' sent: [1,2]"), std::string::npos);
}

TEST_F(SkillEndpointsTest, FeedbackOnAWorkingSessionIsQueued) {
  // The first answer is paced at 200 ms so that the session is still working when the feedback
  // arrives. The second answer belongs to the turn that the feedback starts.
  script_streamed(FakeReply::text("<final>slow answer</final>").split(4).pace(std::chrono::milliseconds(200)),
                  FakeReply::text("<final>Seen.</final>"));
  start_manager();
  Json session = call("POST", "/api/sessions", Json{{"directory", dir().string()}});
  const std::string sid = session["id"];
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "work"}, {"model_id", "fake-model"}});
  // Text takes precedence over the payload: the message content is the trimmed "ok", not a
  // sentence built from the payload.
  Json fb = call("POST", "/api/sessions/" + sid + "/skills/sk/feedback", Json{{"text", "  ok  "}, {"payload", {{"k", 1}}}});
  EXPECT_EQ(fb["queued"], true) << fb.dump();
  // The queued message runs as a second turn once the first has ended.
  const auto steps = [&] {
    size_t n = 0;
    // Counts agent steps and leaves out other requests to the model, which would otherwise raise
    // the number without a second turn.
    for (const auto& r : fake_.requests()) n += is_agent_step(r) ? 1 : 0;
    return n;
  };
  // Idle alone could be seen before the queued turn has begun, so two agent steps are required as
  // well.
  EXPECT_TRUE(eventually([&] { return session_idle(sid) && steps() >= 2; })) << steps();
  Json got = call("GET", "/api/sessions/" + sid);
  const std::string text = got.dump();
  EXPECT_NE(text.find(R"("content":"ok")"), std::string::npos);
  // The second scripted answer in the session shows that the queued turn ran to its end.
  EXPECT_NE(text.find("Seen."), std::string::npos);
}

}  // namespace
