// The workflow assistant on a real manager, with the loopback fake provider playing the
// designer, the graph explainer and the verifier (each told apart by its system prompt and
// every request logged); the designer's prompt and the retries of a failing designer in
// this process, where a manual clock runs the pauses; and an agent's start_workflow call.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "api/workflows/workflows.hpp"
#include "manager_fixture.hpp"
#include "scripted_model.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;
using testing_support::RecordedRequest;
namespace fs = std::filesystem;

// The prompt a logged model request belongs to, as judged by role_of. Other also covers a request
// that carries no messages.
enum class Role { Designer, Explainer, Verifier, Other };

// Message content comes either as one string or as an array of parts. The text of the parts is
// joined with no separator, parts without a string "text" are skipped, and any other shape, null
// included, gives an empty string.
std::string text_of(const nlohmann::ordered_json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& p : content)
      if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
  return out;
}

// The (role, text) pairs of an OpenAI-style request.
std::vector<std::pair<std::string, std::string>> messages_of(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // A body that is not an object, or that has no "messages", leaves the result empty, and role_of
  // relies on that to answer Other.
  if (r.json.is_object() && r.json.contains("messages"))
    for (const auto& m : r.json["messages"]) out.emplace_back(m.value("role", ""), text_of(m["content"]));
  return out;
}

// Only the first message, the system prompt, decides, so a later message quoting one of these
// phrases cannot change the result. The three openings must match the prompts word for word: after
// a rewording the request would count as Other and AssistantTest would answer it with "CONTINUE".
// The rules in AssistantGateTest use the same phrases and have to change with them.
Role role_of(const RecordedRequest& r) {
  auto m = messages_of(r);
  if (m.empty()) return Role::Other;
  const std::string& first = m[0].second;
  if (first.starts_with("You are the workflow assistant")) return Role::Designer;
  if (first.starts_with("You are the graph explainer")) return Role::Explainer;
  if (first.starts_with("You are the verifier")) return Role::Verifier;
  return Role::Other;
}

// One start node and no edges is enough to be published and run, as StartWorkflowTest does.
// Because the node list is not empty, posting this graph as the current workflow also selects edit
// mode.
Json graph(const std::string& id = "made", const std::string& name = "Made") {
  return Json{{"id", id},
              {"name", name},
              {"nodes", Json::array({Json{{"id", "s1"}, {"kind", "start.on_demand"}, {"routes", {"done"}}}})},
              {"edges", Json::array()}};
}

// The designer's answer in the form the parser reads directly: a lowercase json fence around an
// object with the reply and the workflow. ParsingAndAnswerShapes builds its other forms by hand.
std::string designed(const Json& wf, const std::string& reply = "Here it is.") {
  return "```json\n" + Json{{"reply", reply}, {"workflow", wf}}.dump() + "\n```";
}

Json msg(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// The fake provider sorts each model call by role and answers it from that role's queue, or with
// an accepting default once the queue is empty. A test therefore scripts only the answers it cares
// about, and one without scripted answers passes in a single attempt.
class AssistantTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    // The handler is installed before start_manager, so no model call can reach the fake without
    // it. It takes the lock because it changes the queues while serving requests, outside the
    // test's own flow.
    fake_.on_request([this](const RecordedRequest& r) -> std::optional<FakeReply> {
      std::lock_guard g(mu_);
      // Takes answers in the order they were pushed, one per call. The fallback is never used up,
      // so extra calls beyond the scripted ones still get an answer.
      auto next = [](std::deque<std::string>& q, const std::string& fallback) {
        if (q.empty()) return fallback;
        std::string s = q.front();
        q.pop_front();
        return s;
      };
      switch (role_of(r)) {
        case Role::Designer: return FakeReply::text(next(designer_, designed(graph())));
        // The spaces around this default matter: HistoryWindowModesAndAcceptance expects the
        // description without them, which shows that the explainer's text is trimmed.
        case Role::Explainer: return FakeReply::text(next(explainer_, "  It starts by hand and ends.  "));
        case Role::Verifier: return FakeReply::text(next(verifier_, R"({"match": true, "reason": "fits"})"));
        case Role::Other: return FakeReply::text("CONTINUE");
      }
      // Each Role returns inside the switch, so this line only closes the path after it.
      return std::nullopt;
    });
    start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }

  // Posts to workspace w1 and hands the expected status to send. A response body that does not
  // parse comes back as a null Json.
  Json assist(const Json& body, long status = 200) {
    auto r = send("POST", "/api/workspaces/w1/workflows-assistant", body, status);
    auto v = core::json::parse(r.body);
    return v ? *v : Json();
  }
  // Filters the fake's whole log, which keeps the calls of earlier requests in the same test.
  // Tests that send more than one request therefore use back() or compare with a count taken
  // before.
  std::vector<RecordedRequest> of(Role role) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.requests())
      if (role_of(r) == role) out.push_back(r);
    return out;
  }

  // Guards the three queues below while the fake's handler pops from them.
  std::mutex mu_;
  // Scripted answers per role, one for each model call and not for each assistant request: a
  // request that needs three attempts takes three designer answers.
  std::deque<std::string> designer_, explainer_, verifier_;
};

TEST_F(AssistantTest, RequestBody) {
  EXPECT_EQ(assist(Json::object(), 400).dump(), R"({"ok":false,"error":"messages required"})");
  EXPECT_EQ(assist(Json::array(), 400)["error"], "messages required");
  EXPECT_EQ(assist(Json{{"messages", Json::array()}}, 400)["error"], "messages required");
  // A null "messages" is a type error with 422, unlike a missing key or an empty list, which give
  // 400.
  EXPECT_EQ(send("POST", "/api/workspaces/w1/workflows-assistant", Json{{"messages", nullptr}}, 422).status, 422);
  auto missing = send("POST", "/api/workspaces/w1/workflows-assistant",
                      Json{{"messages", Json::array({Json{{"role", "user"}}})}}, 422);
  EXPECT_NE(missing.body.find("missing field `content`"), std::string::npos) << missing.body;
  // The body is written as raw text because a Json object cannot hold the same key twice. The
  // second list is a valid one, so the 422 comes from the repeated key and not from a lack of
  // messages.
  test_client::Call twice;
  twice.method = "POST";
  twice.url = url("/api/workspaces/w1/workflows-assistant");
  twice.headers = {"Content-Type: application/json"};
  twice.body = R"({"messages":[],"messages":[{"role":"user","content":"x"}]})";
  twice.send_body = true;
  EXPECT_EQ(test_client::request(twice).status, 422);
  // All the refusals above happen before any model call.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AssistantTest, HistoryWindowModesAndAcceptance) {
  // 15 messages: the designer sees its prompt and the last 12; "System" counts as the user.
  Json messages = Json::array();
  // Even numbers are the user's and odd ones the assistant's, so with the message added below the
  // list runs from m0 to m14. The last 12 of these 15 start at m3, an assistant message, and the
  // system prompt in front makes the 13 messages checked below.
  for (int i = 0; i < 14; ++i) messages.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  messages.push_back(msg("System", "m14"));
  Json out = assist(Json{{"messages", messages}, {"workflow", Json{{"id", "x"}, {"nodes", Json::array()}}}});
  EXPECT_EQ(out["ok"], true);
  // All queues are empty here, so the default answers are used and the verifier accepts the first
  // graph.
  EXPECT_EQ(out["verified"], true);
  EXPECT_EQ(out["attempts"], 1);
  EXPECT_EQ(out["description"], "It starts by hand and ends.");
  EXPECT_EQ(out["workflow"]["description"], "It starts by hand and ends.");
  EXPECT_EQ(out["reply"], "Here it is.");
  auto designers = of(Role::Designer);
  ASSERT_EQ(designers.size(), 1u);
  auto sent = messages_of(designers[0]);
  ASSERT_EQ(sent.size(), 13u);
  EXPECT_EQ(sent[0].first, "system");
  EXPECT_EQ(sent[1].second, "m3");
  EXPECT_EQ(sent[12], (std::pair<std::string, std::string>{"user", "m14"}));
  EXPECT_EQ(sent[1].first, "assistant");
  // An empty node list is create mode.
  EXPECT_NE(sent[0].second.find("MODE: CREATE"), std::string::npos);
  EXPECT_EQ(sent[0].second.find("CURRENT WORKFLOW:"), std::string::npos);
  EXPECT_TRUE(sent[0].second.ends_with("WORKSPACE (current): w1"));
  // The explainer gets the request as its hint, the verifier the request and summary.
  auto explainer = of(Role::Explainer);
  ASSERT_EQ(explainer.size(), 1u);
  EXPECT_TRUE(messages_of(explainer[0])[1].second.starts_with("User request (language hint): m14\n\nWorkflow JSON:\n{"));
  auto verifier = of(Role::Verifier);
  ASSERT_EQ(verifier.size(), 1u);
  EXPECT_TRUE(messages_of(verifier[0])[1].second.starts_with(
      "USER REQUEST:\nm14\n\nGRAPH SUMMARY:\nIt starts by hand and ends.\n\nGRAPH JSON:\n{"));

  // A workflow with a node is edited; the user request may lie before the window.
  Json old = Json::array({msg("user", "the early ask")});
  // One ask and 14 answers make 15 messages, so the window of 12 holds a2 to a13 and no user
  // message at all. The verifier must still receive "the early ask", which shows that the request
  // is looked up in the full list and not in the window.
  for (int i = 0; i < 14; ++i) old.push_back(msg("assistant", "a" + std::to_string(i)));
  assist(Json{{"messages", old}, {"workflow", graph("open")}});
  designers = of(Role::Designer);
  // The log still holds the designer call of the first request, so back() picks the one made for
  // this edit.
  sent = messages_of(designers.back());
  ASSERT_EQ(sent.size(), 13u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].first, "assistant");
  EXPECT_NE(sent[0].second.find("MODE: EDIT"), std::string::npos);
  EXPECT_NE(sent[0].second.find("CURRENT WORKFLOW:\n```json\n{\n  \"id\": \"open\""), std::string::npos);
  EXPECT_NE(messages_of(of(Role::Verifier).back())[1].second.find("USER REQUEST:\nthe early ask\n"), std::string::npos);
}

TEST_F(AssistantTest, ParsingAndAnswerShapes) {
  // A fence tagged in capitals is not read as a fence; the brace scan finds the object.
  designer_.push_back("Sure.\n```JSON\n" + Json{{"reply", "caps"}, {"workflow", graph("caps")}}.dump() + "\n```");
  Json caps = assist(Json{{"messages", {msg("user", "make one")}}});
  EXPECT_EQ(caps["reply"], "caps");
  EXPECT_EQ(caps["workflow"]["id"], "caps");

  // A question answered: workflow null, verified, no explainer or verifier call.
  const size_t explained = of(Role::Explainer).size();
  designer_.push_back(R"({"reply": "It runs daily.", "workflow": null})");
  Json q = assist(Json{{"messages", {msg("user", "how does it work?")}}});
  EXPECT_EQ(q.dump(), R"({"ok":true,"reply":"It runs daily.","workflow":null,"errors":[],"description":"",)"
                      R"("verified":true,"attempts":1})");
  EXPECT_EQ(of(Role::Explainer).size(), explained);

  // A wrong shape is reported and still explained and returned.
  designer_.push_back(R"({"reply": "odd", "workflow": "not a graph"})");
  Json odd = assist(Json{{"messages", {msg("user", "make one")}}});
  // The value comes back unchanged even though it is not an object; the problem is reported
  // through errors alone.
  EXPECT_EQ(odd["workflow"], "not a graph");
  ASSERT_EQ(odd["errors"].size(), 1u);
  EXPECT_TRUE(odd["errors"][0].get<std::string>().starts_with("workflow shape invalid: ")) << odd;

  // Three unreadable answers end with ok false and the parse message; the second and third
  // prompts carry the parse feedback.
  const size_t before = of(Role::Designer).size();
  // One unreadable answer for each of the three attempts. An unreadable designer answer uses up
  // its attempt, so exactly three are taken and none is left over for the cases that follow.
  for (int i = 0; i < 3; ++i) designer_.push_back("no json here, sorry");
  Json bad = assist(Json{{"messages", {msg("user", "make one")}}});
  EXPECT_EQ(bad.dump(), R"({"ok":false,"reply":"","error":"assistant returned unparseable JSON: no json here, sorry",)"
                        R"("errors":["assistant returned unparseable JSON: no json here, sorry"],"description":"",)"
                        R"("verified":false,"attempts":3})");
  auto designers = of(Role::Designer);
  ASSERT_EQ(designers.size(), before + 3);
  EXPECT_NE(messages_of(designers.back())[0].second.find("PREVIOUS ATTEMPT returned JSON the system could not parse."),
            std::string::npos);

  // An empty reply beside a workflow gets the fallback sentence, in Persian for a Persian ask.
  designer_.push_back(designed(graph("fa", "Invoices"), ""));
  // The ask is Persian while the workflow's name is Latin, so the language of the fallback
  // sentence follows the user's message and not the graph.
  Json fa = assist(Json{{"messages", {msg("user", "\u06cc\u06a9 \u06af\u0631\u062f\u0634\u200c\u06a9\u0627\u0631 "
                                                  "\u0628\u0633\u0627\u0632")}}});
  EXPECT_EQ(fa["reply"], "\u06af\u0631\u062f\u0634\u200c\u06a9\u0627\u0631 \u00abInvoices\u00bb \u0628\u0627 1 "
                         "\u06af\u0631\u0647 \u0633\u0627\u062e\u062a\u0647 \u0634\u062f \u2014 \u062f\u0631 "
                         "\u062a\u0628 \u06af\u0631\u0627\u0641 \u0628\u0627\u0632\u0628\u06cc\u0646\u06cc \u06a9\u0646 "
                         "\u0648 \u0628\u0639\u062f \u0645\u0646\u062a\u0634\u0631 \u06a9\u0646.");
  // A reply of one space counts as empty too. The sentence is filled in with the workflow's name
  // and its number of nodes, here 1.
  designer_.push_back(designed(graph("en", "Invoices"), " "));
  EXPECT_EQ(assist(Json{{"messages", {msg("user", "make one")}}})["reply"],
            "Built workflow \"Invoices\" with 1 nodes \u2014 review it in the Graph tab, then publish.");
}

TEST_F(AssistantTest, ThreeRejectionsEndWithTheSelfCheckLine) {
  // "true" as text is a rejection; each rejection's reason feeds the next designer prompt.
  for (int i = 1; i <= 3; ++i)
    verifier_.push_back(R"({"match": "true", "reason": "reason )" + std::to_string(i) + R"("})");
  Json out = assist(Json{{"messages", {msg("user", "mail me a digest")}}});
  // Running out of attempts on rejections still answers ok true with the last graph and its
  // description, and only verified is false. Three unreadable designer answers, by contrast, end
  // with ok false.
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["verified"], false);
  EXPECT_EQ(out["attempts"], 3);
  EXPECT_EQ(out["errors"].back(), "graph self-check did not pass after 3 attempts: reason 3");
  EXPECT_EQ(out["workflow"]["description"], "It starts by hand and ends.");
  auto designers = of(Role::Designer);
  // The list counts from 0, so designers[2] is the third prompt, and it carries the outcome of
  // attempt 2 with "reason 2".
  ASSERT_EQ(designers.size(), 3u);
  EXPECT_NE(messages_of(designers[2])[0].second.find(
                "PREVIOUS ATTEMPT 2 WAS REJECTED by the verifier because: reason 2. Fix the graph so its behavior "
                "matches the user's request below, then return the FULL corrected doc.\n"),
            std::string::npos);

  // An unreadable verifier answer is asked twice, then rejects; an accepted retry ends it.
  verifier_ = {"hmm", "still no", R"(```json
{"match": true, "reason": "ok now"}
```)"};
  // "hmm" and "still no" are both spent on the first attempt, which then counts as rejected. The
  // fenced answer goes to the second attempt and is accepted, hence attempts is 2.
  Json second = assist(Json{{"messages", {msg("user", "mail me a digest")}}});
  EXPECT_EQ(second["verified"], true);
  EXPECT_EQ(second["attempts"], 2);
}

TEST_F(AssistantTest, DescribeStoresThePostedWorkflowUnderItsOwnId) {
  explainer_.push_back("It sends the digest.");
  auto r = send("POST", "/api/workspaces/w1/workflows/path-id/describe",
                Json{{"workflow", graph("posted")}, {"lang", "en"}}, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"description":"It sends the digest."})");
  // The file is read from disk to show that the description was saved with the workflow and not
  // just returned. Its name comes from the id in the body, "posted", although the path says
  // "path-id".
  auto stored = core::json::parse(
      testing_support::read_file(dir() / "config" / "ai" / "workflows" / "w1" / "posted.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["description"], "It sends the digest.");
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "workflows" / "w1" / "path-id.json"));
  // The posted "lang" takes the place that the user's request fills in an assistant call.
  EXPECT_TRUE(messages_of(of(Role::Explainer).back())[1].second.starts_with("User request (language hint): en\n"));
  // The save is an edit: a workspace of another company is refused and nothing is stored.
  auto made = core::json::parse(send("POST", "/api/companies", Json{{"name", "Acme"}}, 201).body);
  // The company has to exist before its id is sent in the header: a header naming an unknown
  // company acts for "default", and the refusal below needs a real second company.
  ASSERT_TRUE(made.ok());
  const std::string acme = (*made)["company"]["id"];
  Json ws = call("POST", "/api/workspaces", Json{{"name", "Other"}, {"path", (dir() / "other").string()}});
  const std::string other = ws["id"];
  EXPECT_EQ(send("POST", "/api/workspaces/" + other + "/workflows/x/describe", Json{{"workflow", graph("intruder")}}, 409,
                 {"x-company-id: " + acme})
                .body,
            R"({"ok":false,"error":"workspace belongs to another company"})");
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "workflows" / other / "intruder.json"));
  // Nothing stored or posted: 404.
  EXPECT_EQ(send("POST", "/api/workspaces/w1/workflows/none/describe", Json::object(), 404).body,
            R"({"ok":false,"error":"workflow not found"})");
}

// Two assistant requests at once: every model call waits for the one gate.
class AssistantGateTest : public ManagerWithFakeTest {};

// ScriptedModel answers by prompt phrase instead of by queue, so both requests get the same
// accepting answers in whatever order their calls arrive.
TEST_F(AssistantGateTest, TwoRequestsNeverOverlapAtTheModel) {
  testing_support::ScriptedModel model(fake_);
  model.rule("You are the workflow assistant", designed(graph()));
  model.rule("You are the graph explainer", "It starts by hand.");
  model.rule("You are the verifier", R"({"match": true, "reason": "fits"})");
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  auto one = [&] {
    return send("POST", "/api/workspaces/w1/workflows-assistant", Json{{"messages", {msg("user", "make one")}}}, 200);
  };
  // std::launch::async gives each request its own thread. With the default policy both could be
  // deferred and run one after the other inside get(), and then no overlap could ever show.
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  EXPECT_NE(a.get().body.find("\"verified\":true"), std::string::npos);
  EXPECT_NE(b.get().body.find("\"verified\":true"), std::string::npos);
  // Two requests with a designer, an explainer and a verifier call each make 6. This check gives
  // the next one its meaning, since zero overlaps would also hold if the calls had never been
  // made.
  EXPECT_EQ(model.prompts().size(), 6u);
  EXPECT_EQ(model.overlaps(), 0u);
}

// An agent's start_workflow call runs the published workflow.
class StartWorkflowTest : public ManagerWithFakeTest {};

TEST_F(StartWorkflowTest, AgentStartsAPublishedRun) {
  // The agent's scripted turn has no text, only the tool call, whose arguments are passed as a
  // JSON string. The names in it must match the workspace and graph published below.
  script_streamed(FakeReply::text("").with_tool_call(
      {"t1", "start_workflow", R"({"workspace":"w1","workflow":"live","inputs":{"topic":"x"}})"}));
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  send("POST", "/api/workspaces/w1/workflows", graph("live"), 200);
  send("POST", "/api/workspaces/w1/workflows/live/publish", std::nullopt, 200);
  Json session = call("POST", "/api/sessions", Json::object());
  say(session["id"], "start the live workflow");
  const std::string files = session_files();
  const auto at = files.find("Started workflow 'live': run ");
  // This has to end the test on a miss: npos plus 29 wraps around to 28, and the lines below would
  // take an id from unrelated text.
  ASSERT_NE(at, std::string::npos) << files;
  // The searched text is 29 characters long, so the run id starts right after it; the id itself is
  // 12 characters.
  const std::string rid = files.substr(at + 29, 12);
  // Reading the run back through the API shows that it was really recorded, beyond the tool's own
  // message saying so.
  Json run = call("GET", "/api/runs/live/" + rid);
  EXPECT_EQ(run["run"]["id"], rid);
  EXPECT_EQ(run["run"]["workflow_id"], "live");
}

// ---- in this process: the prompt, and a failing designer on a manual clock ----

class AssistantInProcessTest : public testing_support::DataDirTest {
 protected:
  // Builds the application state without a manager process: a provider pointing at the fake with
  // one model, and an ApiState over the temporary directory. The manual clock has to be in st_
  // before run_assistant is called, as the pauses between tries are waited out on it.
  void SetUp() override {
    testing_support::DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake_.base_url(), "sk-test");
      s.add_model(p.id, "fake-model", "Fake Model");
    });
    st_ = api::ApiState::make(app_);
    st_.assistant_clock = clock_;
  }
  // Runs the assistant on its own thread while the manual clock jumps to each pause's end.
  api::Response run_assistant(const Json& body) {
    // The handler is called directly with no HTTP server in front, so the content type and the
    // "wid" path parameter are filled in by hand.
    api::Request req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    req.path_params = {{"wid", "w1"}};
    // The handler blocks during its pauses, so it needs a thread of its own while this one moves
    // the clock. Capturing req by reference holds because get() below waits for the handler before
    // this method returns.
    auto done = std::async(std::launch::async, [&] { return api::workflows::workflows_assistant(st_, req); });
    // Looks every 2 ms whether the handler has finished. The clock is moved only while something
    // waits on it, and then just to the next deadline, so the times seen by the fake differ by
    // exactly the pauses.
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      if (clock_->waiters() > 0) clock_->advance_to_next_deadline();
    return done.get();
  }

  // Members are destroyed in reverse order of declaration, so the provider and the clock outlast
  // the state that uses them.
  testing_support::FakeProvider fake_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
};

TEST_F(AssistantInProcessTest, DesignerFailingWith503IsTriedFourTimes) {
  // Protects the list of times, which the fake's handler fills while run_assistant is still busy.
  std::mutex mu;
  std::vector<core::Clock::time_point> at;
  fake_.on_request([&](const RecordedRequest&) -> std::optional<FakeReply> {
    std::lock_guard g(mu);
    // Manual time stands still during a model call, so the gap between two entries is the pause
    // alone.
    at.push_back(clock_->now());
    // Refused by the provider for good, so that only the assistant's own tries repeat it.
    return FakeReply::http_error(503, R"({"error":{"code":"upstream_unavailable","message":"down"}})");
  });
  api::Response r = run_assistant(Json{{"messages", {msg("user", "make one")}}});
  // The provider's 503 is not passed on as the status: the caller gets 502, and the original code
  // appears only in the error text.
  EXPECT_EQ(r.status, 502);
  auto body = core::json::parse(r.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["ok"], false);
  EXPECT_TRUE((*body)["error"].get<std::string>().starts_with("LLM call failed: ")) << r.body;
  EXPECT_NE((*body)["error"].get<std::string>().find("503"), std::string::npos);
  // Stops the test on a different count, because the lines below read up to at[3].
  ASSERT_EQ(at.size(), 4u);
  // The pause grows by 3 seconds with each failed try: 3, 6 and 9, together 18 seconds of manual
  // time that cost no real waiting.
  EXPECT_EQ(at[1] - at[0], std::chrono::seconds(3));
  EXPECT_EQ(at[2] - at[1], std::chrono::seconds(6));
  EXPECT_EQ(at[3] - at[2], std::chrono::seconds(9));

  // A failure without a transient mark answers after one try.
  fake_.on_request([&](const RecordedRequest&) -> std::optional<FakeReply> {
    std::lock_guard g(mu);
    at.push_back(clock_->now());
    return FakeReply::http_error(400, R"({"error":{"message":"bad request"}})");
  });
  // The earlier run has returned and the next has not begun, so the four old entries can be
  // dropped without the lock.
  at.clear();
  EXPECT_EQ(run_assistant(Json{{"messages", {msg("user", "make one")}}}).status, 502);
  EXPECT_EQ(at.size(), 1u);
}

TEST_F(AssistantInProcessTest, DesignerPromptAndEmptyOfficeContext) {
  // With an empty data directory, groups, routines and workflows each show a placeholder, while
  // staff and channels show just their heading.
  const std::string office = api::workflows::assistant_office_context(st_, "w1");
  EXPECT_EQ(office,
            "OFFICE CONTEXT (the ONLY ids you may reference):\nSTAFF: \nWORKSPACE (current): w1\nGROUPS:\n"
            "- (none yet)\nCHANNELS:\nROUTINES:\n- (none yet)\nWORKFLOWS (for act.call_workflow): (none)\n");

  const std::string intro =
      "You are the workflow assistant inside TolVane's workflow designer. The user describes automation in plain "
      "language; you DESIGN the workflow graph and return it.\n\n";
  // Create mode: no current workflow and no feedback from an earlier attempt.
  const std::string create = api::workflows::assistant_system_prompt("w1", office, false, "", "");
  ASSERT_TRUE(create.starts_with(intro));
  // The prompt is the intro, the catalogue, a blank line, the office context and then the mode and
  // answer rules. Finding the office context marks where the catalogue ends, so the catalogue can
  // be cut out and measured by itself.
  const size_t end = create.find("\n\n" + office);
  ASSERT_NE(end, std::string::npos);
  const std::string catalogue = create.substr(intro.size(), end - intro.size());
  EXPECT_EQ(catalogue.size(), 11076u);
  EXPECT_EQ(std::count(catalogue.begin(), catalogue.end(), '\n'), 61);
  EXPECT_TRUE(catalogue.starts_with("TRIGGERS (start nodes \u2014 exactly one trigger starts a workflow):\n"));
  EXPECT_TRUE(catalogue.ends_with("nothing after the fence. Validate mentally against rules 1-8 before returning."));
  // The 2 skips the blank line searched for together with the office context, so the remainder
  // starts right behind that context.
  const std::string after = create.substr(end + 2 + office.size());
  EXPECT_TRUE(after.starts_with("\nMODE: CREATE \u2014 design a new workflow from scratch. Pick a short kebab-case id "
                                "prefixed with the scenario (e.g. \"invoice-intake\").\n\n\nANSWER CONTRACT \u2014 "))
      << after.substr(0, 300);
  EXPECT_TRUE(after.ends_with("other nodes use \"done\".\nWORKSPACE (current): w1"));

  // "FIX" takes the place of the feedback from a rejected or unreadable attempt. It must land
  // between the current workflow's fence and the answer contract.
  const std::string edit = api::workflows::assistant_system_prompt("w1", office, true, "{\n  \"id\": \"x\"\n}", "FIX");
  EXPECT_NE(edit.find("\nMODE: EDIT \u2014 the user wants changes to the CURRENT workflow below. Apply ONLY what they "
                      "asked; keep everything else (ids included) unchanged.\nCURRENT WORKFLOW:\n```json\n{\n  \"id\": "
                      "\"x\"\n}\n```\nFIX\nANSWER CONTRACT"),
            std::string::npos);
}

}  // namespace
