// The agent's skill tool in the real manager, with the fake provider calling it: load,
// call against a real Python server, embed, output, publish with its global event, the
// workspace switch-off, and skill proposals of wisdom approved and reverted.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "skills/embedded/helpers.hpp"
#include "manager_fixture.hpp"
#include "stores/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

// Creates the parent folders first, since ofstream makes none, and replaces a file that already
// exists. Binary mode writes the bytes unchanged, which the PNG below needs.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The server listens on loopback at the port given after `--port` and fails at start without that
// argument. GET answers 200 on every path. POST echoes path and body, so a test can check exactly
// what was sent; `/api/boom` gives 500 with a body and `/api/empty` gives 204 with none.
constexpr const char* kServer = R"PY(
import http.server, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.end_headers()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/api/boom":
            self.send_response(500); self.end_headers(); self.wfile.write(b"boom"); return
        if self.path == "/api/empty":
            self.send_response(204); self.end_headers(); return
        self.send_response(200); self.end_headers()
        self.wfile.write(b"path=" + self.path.encode() + b" body=" + body)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Each test lays out skill folders on disk, scripts the model's tool calls, starts the manager and
// then sends one chat message with say(). What the tool answered is read back from the requests
// the fake model received, so expect_result() belongs after say().
class SkillsManagerTest : public ManagerWithFakeTest {
 protected:
  fs::path skills() const { return dir() / "config" / "ai" / "skills"; }
  // Wraps the arguments in a reply with empty text and one call of the tool `skill`. The counter
  // goes up first, so the call ids run s1, s2, s3 and no two calls in a test share one.
  FakeReply skill_call(const Json& args) {
    return FakeReply::text("").with_tool_call(FakeToolCall{"s" + std::to_string(++n_), "skill", args.dump()});
  }
  // The tool results the model received, as one text.
  std::string results() const { return sent_to_model(); }
  // Looks for the text anywhere in what the model was sent, after the same stored() conversion
  // that the refusal count below uses. It proves that the result arrived, not which call gave it
  // or in what order. A miss is recorded and the test goes on.
  void expect_result(const std::string& text) {
    EXPECT_NE(results().find(stored(text)), std::string::npos) << "missing: " << text;
  }
  // GoogleTest builds a new fixture for each test, so numbering starts again from zero.
  int n_ = 0;
};

TEST_F(SkillsManagerTest, LoadCallEmbedOutputAndPublish) {
  // The blank line before the body and the spaces around it are there to be trimmed. The two
  // placeholders stand side by side to show that the shorter name does not swallow the start of
  // the longer one.
  put(skills() / "docs" / "SKILL.md", "---\nname: docs\ndescription: Writes docs\n---\n\n  Run $ARGUMENTS$ARGUMENTS_SUFFIX.  \n");
  // `z` has a value here but no entry in the field list below; it still has to show up in the
  // loaded text.
  put(skills() / "docs" / "config.values.json", R"({"b": 1, "z": true, "a": "x"})");
  put(skills() / "docs" / "config.json", R"({"fields": [{"key": "a"}, {"key": "b"}]})");
  // Only this skill names a server, so `call` works here and is refused for docs. It has no
  // description.
  put(skills() / "web" / "SKILL.md", "---\nname: web\nserver: server.py\n---\nA web skill.");
  put(skills() / "web" / "server.py", kServer);
  // A one-pixel PNG, a file outside the folder and a link inside it that points out.
  const std::string png = *skills::embedded::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");
  put(skills() / "web" / "out" / "chart.png", png);
  put(dir() / "secret.txt", "private");
  fs::create_symlink(dir() / "secret.txt", skills() / "web" / "leak.png");
  put(skills() / "fresh" / "SKILL.md", "---\nname: fresh\ndescription: New one\n---\nBody");

  // One tool call per model turn, in this order. " LOAD " shows that case and outer spaces are
  // ignored, and the number 5 as `args` counts as no arguments. `publish` comes before `status`,
  // so the listing already shows fresh as installed. The last operation, `list`, is not a known
  // one.
  script_steps({skill_call({{"operation", "load"}, {"name", "docs"}, {"args", "x"}}),
                skill_call({{"operation", " LOAD "}, {"name", "docs"}, {"args", 5}}),
                skill_call({{"operation", "call"}, {"name", "web"}}),
                skill_call({{"operation", "call"}, {"name", "web"}, {"path", "tasks/run"}, {"payload", {1, 2}}}),
                skill_call({{"operation", "call"}, {"name", "web"}, {"path", "boom"}}),
                skill_call({{"operation", "call"}, {"name", "web"}, {"path", "empty"}}),
                skill_call({{"operation", "call"}, {"name", "docs"}}),
                skill_call({{"operation", "embed"}, {"name", "web"}, {"height", 50}, {"view", "/ui/index.html"}}),
                skill_call({{"operation", "embed"}, {"name", "web"}, {"height", 5000}}),
                skill_call({{"operation", "embed"}, {"name", "web"}, {"height", 2.5}}),
                skill_call({{"operation", "output"}, {"name", "web"}, {"path", "/out/chart.png"}, {"caption", "c"}}),
                skill_call({{"operation", "output"}, {"name", "web"}, {"path", "../../../../secret.txt"}}),
                skill_call({{"operation", "output"}, {"name", "web"}, {"path", "leak.png"}}),
                skill_call({{"operation", "publish"}, {"name", "fresh"}}),
                skill_call({{"operation", "status"}}),
                skill_call({{"operation", "list"}})});
  start_manager();
  // The stream is opened before the chat starts, so the event that `publish` sends during say()
  // cannot be missed.
  auto events = open_events("/api/events");
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Use the skills.");

  // With args "x", $ARGUMENTS becomes "x" and $ARGUMENTS_SUFFIX becomes ": x", which gives "Run x:
  // x."; without arguments both are empty and "Run ." is left.
  expect_result("Run x: x.\n\nSkill configuration (use these values as parameters):\n  a: \"x\"\n  b: 1\n  z: true");
  expect_result("Run .\n\nSkill configuration");
  // A call without a path goes to `/api/` itself. The text stops before the closing brace, so only
  // the leading keys of the body are fixed here.
  expect_result("path=/api/ body={\"skill\":\"web\",\"session_id\":\"" + sid + "\"");
  expect_result("path=/api/tasks/run");
  // The closing brace pins the payload as the last key of the body, with the array passed on as
  // JSON and not as a string.
  expect_result("\"payload\":[1,2]}");
  expect_result("boom");
  expect_result("Skill 'web' /api/empty returned HTTP 204 (empty body).");
  expect_result("Skill 'docs' has no server to call.");
  // The test does not choose the web server's port; it is read from state.json after the calls
  // have run.
  const Json web = Json::parse(testing_support::read_file(skills() / "state.json"))["web"];
  const std::string base = "http://127.0.0.1:" + std::to_string(web["port"].get<int>());
  expect_result("Embedded skill 'web' view in the chat at " + base + "/ui/index.html?session_id=" + sid);
  const std::string parts = session_files();
  // Heights are held between 120 and 800: 50 is raised to 120 and 5000 is cut to 800. The fraction
  // 2.5 is not clamped to 120 but replaced by 400.
  EXPECT_NE(parts.find("\"height\": 120"), std::string::npos);
  EXPECT_NE(parts.find("\"height\": 800"), std::string::npos);
  EXPECT_NE(parts.find("\"height\": 400"), std::string::npos);
  // The origin is percent-encoded because it is itself a URL inside a query value.
  EXPECT_NE(parts.find("&api_origin=http%3A%2F%2F127.0.0.1%3A" + port_text()), std::string::npos);
  expect_result("Rendered output from skill 'web' in the chat.");
  // The image travels inline as a data URL. The path "/out/chart.png" was taken from the skill
  // folder, not from the file system root.
  EXPECT_NE(parts.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  expect_result("Could not read '../../../../secret.txt' for skill 'web': path leads outside the skill folder");
  // This name has no ".." in it, so the refusal depends on following the link to its target.
  expect_result("Could not read 'leak.png' for skill 'web': path leads outside the skill folder");
  EXPECT_EQ(results().find("private"), std::string::npos);
  expect_result("Skill 'fresh' is now installed and enabled (installed). It will be suggested to the agent on "
                "matching requests. Description: New one");
  // All three skills are counted, but the text ends before web's line, which has no description to
  // compare.
  expect_result("Skills (3):\n  docs \u2014 [discovered] Writes docs\n  fresh \u2014 [installed] New one");
  // The answer to `list`: an unknown operation gets the same error as a missing one.
  expect_result("Error: skill requires 'operation'");
  Json installed = wait_for(*events, "skill.installed");
  EXPECT_EQ(installed.dump(), R"({"skill":"fresh","status":"installed"})") << installed;
}

TEST_F(SkillsManagerTest, DisabledSkillsRefuseAllButStatusAndPublish) {
  put(skills() / "off" / "SKILL.md", "---\nname: off\ndescription: Switched off\n---\nBody");
  {
    // The settings are written, and this store is gone, before the manager starts.
    stores::workspaces::WorkspaceSettingsStore ws(dir() / "config");
    stores::workspaces::WorkspaceSettings s;
    s.disabled_skills = {"off"};
    ws.set("ws1", s);
  }
  std::vector<FakeReply> steps;
  // Refused operations come first and `status` before `publish`, so the listing still shows the
  // skill as discovered.
  for (const char* op : {"load", "call", "embed", "output", "status", "publish"})
    steps.push_back(skill_call({{"operation", op}, {"name", "off"}}));
  script_steps(steps);
  start_manager();
  // The switch-off belongs to ws1, so the session has to be opened in that workspace for it to
  // apply.
  const std::string sid = call("POST", "/api/sessions", Json{{"workspace_id", "ws1"}})["id"];
  say(sid, "Try it.");
  const std::string refused =
      stored("Skill 'off' is disabled for this workspace. Use skill(operation='status') to list available skills.");
  size_t count = 0;
  for (size_t at = results().find(refused); at != std::string::npos; at = results().find(refused, at + 1)) ++count;
  // Each refusal is in every later request too; the four refused calls give 4+3+2+1 copies
  // by the time the last request goes out, and status and publish add none.
  EXPECT_GE(count, 4u);
  // A disabled skill stays in the listing, and publishing it still succeeds.
  expect_result("Skills (1):\n  off \u2014 [discovered] Switched off");
  expect_result("Skill 'off' is now installed and enabled (installed).");
}

TEST_F(SkillsManagerTest, AnApprovedSkillProposalIsWrittenAndItsRevertRemovesIt) {
  // One pending proposal of kind `skill`, whose artifact is the complete SKILL.md text. The file
  // is put in place before the manager starts.
  const Json store = {
      {"corrections", Json::array()},
      {"proposals",
       {{{"id", "p1"}, {"kind", "skill"}, {"title", "Release Notes"}, {"summary", "s"},
         {"artifact", "---\nname: release-notes\ndescription: Writes release notes\n---\nSteps."},
         {"evidence", Json::array()}, {"occurrences", 1}, {"status", "pending"}, {"created_at", "2026-01-01T00:00:00Z"},
         {"updated_at", "2026-01-01T00:00:00Z"}}}},
      {"revisions", Json::array()}};
  put(dir() / "config" / "wisdom.json", store.dump(2));
  script_steps({skill_call({{"operation", "status"}})});
  start_manager();
  const Json approved = call("POST", "/api/wisdom/proposals/p1/approve");
  // The revert below needs the revision's id, so the test stops here if the approval returned
  // none.
  ASSERT_TRUE(approved.contains("revision")) << approved;
  const fs::path md = skills() / "release-notes" / "SKILL.md";
  EXPECT_TRUE(fs::exists(md));
  const Json state = Json::parse(testing_support::read_file(skills() / "state.json"));
  // Approval records the skill as installed, unlike a folder merely found on disk, which is listed
  // as discovered.
  EXPECT_EQ(state["release-notes"]["status"], "installed");
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "What skills are there?");
  expect_result("Skills (1):\n  release-notes \u2014 [installed] Writes release notes");

  const std::string rid = approved["revision"]["id"];
  const Json reverted = call("POST", "/api/wisdom/revisions/" + rid + "/revert");
  // The revert has to remove the whole skill folder, not just the SKILL.md in it.
  EXPECT_FALSE(fs::exists(md.parent_path())) << reverted;
}

}  // namespace
