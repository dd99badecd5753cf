// The learning steps in a real headless chromium against the loopback messenger (FakeWebApp)
// with the scripted model on the fake provider: one chain from the analysis to the generated
// skill in its git repository, and the input adapters' size rule with live verification.
#include <gtest/gtest.h>

#include <thread>

#include "driver_steps.hpp"
#include "process_support.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/input_adapters.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/training.hpp"
#include "secretary_browser.hpp"
#include "skills/adapter/adapter.hpp"
#include "skills/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;
using testing_support::command_output;
using testing_support::driver_done;
using testing_support::driver_step;
using testing_support::kTimeScale;
using testing_support::snapshot_index_with_text;

// Returns the text after the first `head` up to the next `tail`. For "a[b]c" with "[" and "]", a
// is 1 and b is 3, so one character is taken from position 2. Without a `head` nothing is
// returned; without a `tail`, the rest of the text.
std::string between(const std::string& text, const std::string& head, const std::string& tail) {
  const size_t a = text.find(head);
  if (a == std::string::npos) return "";
  // Starts behind `head`, so a `tail` that also occurs inside or before `head` is not matched.
  const size_t b = text.find(tail, a + head.size());
  return text.substr(a + head.size(), b == std::string::npos ? std::string::npos : b - a - head.size());
}
// Moves on by one character per hit, so overlapping hits count: "aa" occurs twice in "aaa".
// `needle` must not be empty, because an empty one matches at each position.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Action script for send_message. It sends through the helper's fetch and reports any status other
// than 200 as a failed result instead of throwing.
constexpr const char* kSendJs =
    "const r = await tolvane.fetch('/api/send', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
    "body: JSON.stringify({chat: args.to, text: args.text})});\n"
    "return r.status === 200 ? {ok: true, rid: args.to} : {ok: false, error: 'status ' + r.status};";
constexpr const char* kSelfJs = "return {ok: true, uid: 'me@' + location.host, name: document.title};";
// Turns each chat link into a row whose id is "c" plus the link text, so the link "bob" gives the
// rid "cbob".
constexpr const char* kInboxJs =
    "const rows = [...document.querySelectorAll('ul li a')].map(a => ({rid: 'c' + a.textContent.trim(), "
    "name: a.textContent.trim(), last: '', ts: '', unread: 0, own: false}));\nreturn {ok: true, rows};";
// Marks the window on the first run and returns 'already' afterwards, so running it again adds no
// second MutationObserver and keeps events already collected.
constexpr const char* kObserveJs =
    "if (window.__tvObserver) return 'already';\nwindow.__tvObserver = true;\nwindow.__tvEvts = window.__tvEvts || "
    "[];\nnew MutationObserver(() => {}).observe(document.body, {childList: true, subtree: true});\nreturn "
    "'installed';";

// Adds to the browser fixture what the learning steps need: a recording sink for what they post,
// the stored app, and a signed-in page. The scripted model, the loopback web app and the browser
// are inherited.
class PipelineBrowser : public testing_support::SecretaryBrowserTest {
 protected:
  void SetUp() override {
    SecretaryBrowserTest::SetUp();
    // The base SetUp may already have ended the test; going on would use objects that were not set
    // up.
    if (stopped()) return;
    sink = std::make_shared<session::RecordingSink>();
    session::set_sink(sink);
    app = fake_app("/");
    app.usage = "social";
    m = secretary::manager_of(*state);
    // Stored first because training saves recipes into this stored app, and the tests read them
    // back with webapp_for.
    ASSERT_TRUE(m->save_webapp(app).ok());
    // A fatal assertion inside the helper only leaves the helper. This wrapper ends SetUp too, so
    // sign_in does not dereference a browser that failed to open.
    ASSERT_NO_FATAL_FAILURE(open_daemon_browser());
    sign_in();
  }
  void TearDown() override {
    // The sink is installed globally, so it is taken out before the base fixture tears down and
    // does not receive calls from later tests.
    session::set_sink(nullptr);
    SecretaryBrowserTest::TearDown();
  }
  void sign_in() { sign_in_by_calls(*browser); }
  fs::path skill_dir() { return improve::skill_dir(*state, "default", "fake"); }

  std::shared_ptr<session::RecordingSink> sink;
  std::shared_ptr<secretary::manager::SecretaryManager> m;
  secretary::webapp::WebApp app;
};

// Runs the whole chain on one app: analyze, train, generate_skill, then the generated script. Each
// stage works on the result of the one before, so an early failure ends the test through ASSERT.
TEST_F(PipelineBrowser, AnalysisTrainingAuthoringAndTheGeneratedSkill) {
  // Analysis: two sections explored (alice, then bob), then the contract.
  const Json analysis{
      {"kind", "messenger"},
      {"summary", "A small messenger."},
      {"inputs", Json::array({Json{{"id", "chats.list"}, {"title", "Chats"}, {"description", "The chat list."}}})},
      {"actions", Json::array({Json{{"name", "send_message"},
                                    {"title", "Send a message"},
                                    {"description", "Sends a text to a chat."},
                                    {"goal", "Open {to} and send {text}"},
                                    {"args", Json::array({Json{{"name", "to"}, {"required", true}},
                                                          Json{{"name", "text"}, {"required", true}}})}}})}};
  // The rule holds no counter of its own. It reads from the prompt how many clicks were already
  // made: none leads to alice, one to bob, two or more to the finished analysis.
  model->rule("Explore one more section", std::function<std::string(const std::string&)>([&](const std::string& p) {
    // The index of a link can differ between snapshots, so it is looked up in the snapshot that
    // this very prompt carries.
    const std::string snap = between(p, "Current page snapshot:\n", "\n\nExplore one more section");
    const size_t clicks = count_of(p, "clicked [");
    if (clicks == 0) return core::json::dump_compact(Json{{"done", false}, {"explore", snapshot_index_with_text(snap, "a", "alice")}});
    if (clicks == 1) return core::json::dump_compact(Json{{"done", false}, {"explore", snapshot_index_with_text(snap, "a", "bob")}});
    return core::json::dump_compact(Json{{"done", true}, {"explore", ""}, {"analysis", analysis}});
  }));
  // Training: the driver opens bob's chat (the page then asks /api/messages), then reports.
  model->rule("TRAINING INVESTIGATION", std::function<std::string(const std::string&)>([&](const std::string& p) {
    if (p.find("-> Clicked <a>") != std::string::npos)
      return driver_done("1. click the chat row «bob»\n2. fill the composer [aria-label=Write a message]");
    return driver_step("click", snapshot_index_with_text(between(p, "Current page snapshot:\n", "\n\nDecide"), "a", "bob"), "");
  }));
  model->rule("Author the adapter for this exact interface",
              core::json::dump_compact(Json{{"verify", "the bubble shows"}, {"adapter_js", kSendJs}}));
  // The route is padded with spaces on purpose; the loaded adapter further down must hold "/chats"
  // without them.
  model->rule("Author the input adapters",
              core::json::dump_compact(Json{{"self_js", kSelfJs},
                                            {"inbox_js", kInboxJs},
                                            {"observe_js", kObserveJs},
                                            {"inbox_route", " /chats "},
                                            {"outgoing_markers", {{"aria_labels", {"Sent"}}, {"note", "tick"}}}}));

  const session::ChatSession chat{"s1", "w1"};
  auto live = session::Live::open(*state, chat);
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto result = analyze(*state, app, live, abort);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->actions.size(), 1u);
  // Counts finished click tools in the sink, so it covers what was really run in the page and not
  // merely what the model asked for.
  size_t clicks = 0;
  for (const auto& c : sink->calls())
    if (c.kind == "tool_done" && c.input.value("operation", "") == "click") ++clicks;
  EXPECT_EQ(clicks, 2u);

  // Carries the analysis into the app as a caller would. The fields are given by position, so a
  // change in their order in the action type would shift these values.
  for (const auto& a : result->actions)
    app.actions.push_back({a.name, a.title, a.description, a.goal, {{"to", "", true}, {"text", "", true}}, "", "", {}});
  app.kind = result->kind;
  app.inputs = {{"chats.list", "Chats", "The chat list.", ""}};
  ASSERT_TRUE(m->save_webapp(app).ok());
  // Four items for one action and one input: the action is item 1 and the input item 2. Items 0
  // and 3 lie outside the steps that train completes.
  session::Todos todos(4);
  auto trained = train(*state, app, chat, todos, "en", abort);
  ASSERT_EQ(trained.app.actions.size(), 1u);
  const std::string recipe = trained.app.actions[0].recipe;
  EXPECT_TRUE(recipe.starts_with("1. click the chat row «bob»")) << recipe;
  // The driver's own text comes first and the recorded traffic is appended. The query chat=bob
  // also proves that the click hit the right row.
  EXPECT_NE(recipe.find("Network calls observed (reference only):\n  GET " + web.url("/api/messages?chat=bob")),
            std::string::npos)
      << recipe;
  EXPECT_EQ(trained.todos[1].status, "completed");
  EXPECT_EQ(trained.todos[2].status, "completed");
  EXPECT_EQ(m->webapp_for("default", "fake")->actions[0].recipe, recipe);  // saved at once
  EXPECT_EQ(sink->texts().back(), "Monitoring is set up for: Chats.");

  // The session token of the app rides in the action's request template.
  secretary::network::NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = web.url("/api/send");
  fp.request_headers = {{"Authorization", "Bearer " + web.bearer()}, {"Content-Type", "application/json"}};
  // Set only after training, on the trained copy that goes to generate_skill, so the authoring
  // prompt has a request template with a real token in it.
  trained.app.actions[0].network = fp;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(generate_skill(*state, trained.app));
  const std::string err = testing::internal::GetCapturedStderr();
  // A script dropped in live verification is reported with "failed" on stderr, so a clean run must
  // not contain the word.
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;

  // The live tests ran in the app's page: the observer is installed there.
  auto observer = browser->eval_raw("window.__tvObserver === true && Array.isArray(window.__tvEvts)");
  ASSERT_TRUE(observer);
  EXPECT_EQ(*observer, Json(true));

  for (const auto& p : model->prompts()) EXPECT_EQ(p.find(web.bearer()), std::string::npos);
  // Without this the check above could pass just because no prompt carried the request template.
  // At least one prompt must show the header with its placeholder.
  bool masked = false;
  for (const auto& p : model->prompts()) masked |= p.find("\"Authorization\":\"{auth}\"") != std::string::npos;
  EXPECT_TRUE(masked);

  const fs::path dir = skill_dir();
  auto adapter = skills::adapter::WebAdapter::load(dir);
  ASSERT_TRUE(adapter);
  // Checks the document together with the script files it points to in the folder and the skill's
  // expected name.
  EXPECT_TRUE(adapter->validate(dir, "webapp-fake"));
  EXPECT_EQ(adapter->interfaces.at("send_message").adapter.value_or(""), "adapters/actions/send_message.js");
  ASSERT_TRUE(adapter->identity.self);
  EXPECT_EQ(adapter->identity.self->adapter, "adapters/self.js");
  ASSERT_TRUE(adapter->monitors.inbox);
  // The value from the model's reply, trimmed.
  EXPECT_EQ(adapter->monitors.inbox->route, "/chats");
  ASSERT_TRUE(adapter->observer);
  EXPECT_EQ(adapter->identity.outgoing_markers.aria_labels, std::vector<std::string>{"Sent"});

  const std::string md = testing_support::read_file(dir / "SKILL.md");
  EXPECT_NE(md.find("- `send_message` \u2014 Send a message (args: `to` (required), `text` (required)) [adapter]"),
            std::string::npos);
  EXPECT_NE(md.find("Inbound is detected deterministically by this skill's own adapters"), std::string::npos);
  // The test calls no reload here: the generated skill must be found by the company's skill list
  // right after generate_skill returns.
  auto installed = skills::skills_for_company(*state, "default")->get("webapp-fake");
  ASSERT_TRUE(installed && installed->adapter);
  EXPECT_EQ(installed->state.status, "installed");

  // The folder's commits sit on its default branch as the checkpoint commits keep it (an
  // agent branch ref; HEAD and the index stay where they were).
  const std::string git = "git -C '" + dir.string() + "' ";
  // The log lists the newest commit first, so the checkpoint was made before the generated files
  // were committed.
  EXPECT_EQ(command_output(git + "log --format=%s refs/agent/branches/main"),
            "train webapp-fake: generate skill\ncheckpoint: before generating webapp-fake\n");
  // An exact listing: a script that was not committed, or a stray file that was, breaks the
  // comparison.
  EXPECT_EQ(command_output(git + "ls-tree -r --name-only refs/agent/branches/main"),
            ".gitignore\nSKILL.md\nadapter.json\nadapters/actions/send_message.js\nadapters/inbox.js\n"
            "adapters/observe.js\nadapters/self.js\n");
  for (const char* f : {"adapter.json", "SKILL.md", "adapters/self.js"})
    EXPECT_EQ(command_output(git + "show refs/agent/branches/main:" + f), testing_support::read_file(dir / f)) << f;

  // The authored adapter sends for real.
  auto sent = secretary::adapter::run_script(browser, *installed, "adapters/actions/send_message.js",
                                             Json{{"to", "bob"}, {"text", "from the adapter"}});
  ASSERT_TRUE(sent) << sent.error().message;
  // The check uses the web app's own log, so the message must have arrived there; an {ok: true}
  // from the script would not be enough.
  const auto weblog = web.log();
  EXPECT_NE(std::find(weblog.begin(), weblog.end(), "send chat=bob text=from the adapter"), weblog.end());
}

TEST_F(PipelineBrowser, InputBodiesOfFortyBytesAreNotTakenAndFailedLiveTestsAreDropped) {
  // Live verification runs scripts in the open page, so the app's chat list has to be loaded
  // before authoring starts.
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, *browser, web.url("/chats")).ok());
  const std::string forty(40, ' ');
  // Built to an exact length: 29 characters up to and including the comment opener, 9 of filler
  // and 2 for the closer make 40, the largest size that is still refused.
  const std::string self40 = "return {ok:true, uid:'u1'};/*" + std::string(40 - 29 - 2, 'x') + "*/";
  ASSERT_EQ(self40.size(), 40u);
  // One character more: 28 plus 11 of filler plus 2 make 41, the smallest size that is accepted.
  const std::string inbox41 = "return {ok:true, rows:[]};/*" + std::string(41 - 28 - 2, 'x') + "*/";
  ASSERT_EQ(inbox41.size(), 41u);
  // An observer that never answers "installed": its entry goes, its file stays.
  const std::string observe = "return {ok: false, error: 'no chat list here, sorry about that'};";
  // The padding around self_js makes 43 characters in the reply. It is still refused, so the size
  // is measured after trimming. The observer script is well over the limit and can fail only in
  // the live test.
  model->rule("Author the input adapters",
              core::json::dump_compact(Json{{"self_js", "  " + self40 + "\n"}, {"inbox_js", inbox41}, {"observe_js", observe}}));
  app.inputs = {{"chats.list", "Chats", "", ""}};
  testing::internal::CaptureStderr();
  author_input_adapters(*state, app);
  const std::string err = testing::internal::GetCapturedStderr();
  const fs::path dir = skill_dir();
  EXPECT_FALSE(fs::exists(dir / "adapters/self.js"));
  // Read back unchanged, so an accepted body is written as it came.
  EXPECT_EQ(testing_support::read_file(dir / "adapters/inbox.js"), inbox41);
  EXPECT_TRUE(fs::exists(dir / "adapters/observe.js"));
  EXPECT_NE(err.find("[secretary] observe.js for 'webapp-fake' failed live verification \u2014 dropping\n"),
            std::string::npos)
      << err;
  auto doc = core::json::parse(testing_support::read_file(dir / "adapter.json"));
  ASSERT_TRUE(doc);
  // Only the entry is removed from the document; the inbox entry from the same reply stays, as the
  // next check shows.
  EXPECT_FALSE(doc->contains("observer"));
  EXPECT_EQ((*doc)["monitors"]["inbox"]["adapter"], "adapters/inbox.js");
  EXPECT_EQ((*doc)["platform"]["slug"], "fake");
  const std::string prompt = model->prompts().back();
  EXPECT_NE(prompt.find("Monitored inputs (pages/lists the Zaderurud watches for inbound):\n- `chats.list` \u2014 Chats: "),
            std::string::npos);
  // The app has no actions in this test, so the recipe section of the prompt holds this fallback
  // text.
  EXPECT_NE(prompt.find("(none \u2014 the app was trained without recipes; derive what you can from the inputs)"),
            std::string::npos);
}

}  // namespace

namespace {

// Covers an analysis in which no section is explored: a badly typed reply, a retry that chooses
// nothing, then the closing request. The three prompts are answered by the three rules below,
// taken from the last to the first.
TEST_F(PipelineBrowser, AnalysisRetriesAnUnreadableReplyAndFinishesWhenTheModelStopsChoosing) {
  const Json analysis{{"kind", "Messenger"},
                      {"actions", Json::array({Json{{"name", "Send Message"}, {"title", "Send"}}})}};
  // The final request: answered even though its `done` is false.
  model->rule("Produce the analysis NOW", core::json::dump_compact(Json{{"done", false}, {"analysis", analysis}}));
  // Valid JSON this time, but neither done nor naming a section, since `explore` is blank. That
  // ends the exploration instead of causing another retry.
  model->rule("IMPORTANT: your previous reply was NOT valid JSON", R"({"done": false, "explore": "  "})");
  // Parses as JSON but has a number where text is expected, so it counts as unreadable and leads
  // to the retry prompt.
  model->rule("Explore one more section", R"({"done": false, "explore": 3})");
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto r = analyze(*state, app, std::nullopt, abort);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, "Messenger");
  ASSERT_EQ(r->actions.size(), 1u);
  // The name is normalised, "Send Message" becoming "send_message", while `kind` above keeps the
  // spelling of the model.
  EXPECT_EQ(r->actions[0].name, "send_message");
  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // The retry tells the model what was wrong with its previous reply, here the integer in
  // `explore`.
  EXPECT_NE(prompts[1].find("fix: invalid type: integer"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[2].find("Sections explored:\n(model neither finished nor chose a section \u2014 finishing)\n\n"),
            std::string::npos);
  EXPECT_TRUE(sink->calls().empty());  // no live message: no tool parts

  abort->store(true);
  // The flag is checked before the model is asked, so the number of prompts stays at three.
  EXPECT_EQ(analyze(*state, app, std::nullopt, abort).error().message, "cancelled by user");
  EXPECT_EQ(model->prompts().size(), 3u);
}

TEST_F(PipelineBrowser, TrainingSkipsCoveredActionsKeepsFailedRecipesAndStopsOnAbort) {
  // The installed skill already scripts "covered".
  const fs::path dir = skill_dir();
  // All three files are in place before the reload further down, which is what makes "covered"
  // count as scripted by an installed skill.
  testing_support::write_file(dir / "SKILL.md", "---\nname: webapp-fake\n---\nFake.\n");
  testing_support::write_file(dir / "adapters/actions/covered.js", "return {ok: true};");
  testing_support::write_file(
      dir / "adapter.json",
      core::json::dump_compact(Json{{"format", 1},
                                    {"platform", {{"slug", "fake"}, {"home", web.url("/")}}},
                                    {"interfaces", {{"covered", {{"adapter", "adapters/actions/covered.js"}}}}}}));
  skills::skills_for_company(*state, "default")->reload();
  // The sixth value is the recipe: "old" and "keep me" must survive, and the third action starts
  // without one.
  app.actions = {{"covered", "Covered", "c", "", {}, "old", "", {}},
                 {"fails", "Fails", "f", "", {}, "keep me", "", {}},
                 {"third", "", "t", "", {}, "", "", {}}};
  app.inputs = {{"chats", "", "", ""}, {"feed", "Feed", "", ""}};
  ASSERT_TRUE(m->save_webapp(app).ok());
  // "fails" meets a model that refuses the request; the third is learnt at once.
  fake.push(testing_support::FakeReply::http_error(400, R"({"error":{"message":"bad request"}})"));
  // Matches on the description "t" of the third action, so this reply cannot be given to another
  // action.
  model->rule("(t). Walk the real UI", driver_done("1. open the third thing"));
  const session::ChatSession chat{"s1", "w1"};
  auto abort = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  auto out = train(*state, app, chat, session::Todos(7), "zh", abort);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secretary] training: 'covered' covered by skill adapter \u2014 skipped\n"), std::string::npos);
  EXPECT_NE(err.find("secretary training: action 'fails' of app 'fake': "), std::string::npos);
  EXPECT_EQ(out.app.actions[0].recipe, "old");
  EXPECT_EQ(out.app.actions[1].recipe, "keep me");
  EXPECT_TRUE(out.app.actions[2].recipe.starts_with("1. open the third thing"));
  std::vector<std::string> statuses;
  for (const auto& t : out.todos) statuses.push_back(t.status);
  // Items 1 to 3 are the actions and 4 and 5 the two inputs. A skipped action counts as completed,
  // a failed one as cancelled, and the first and last items are left pending.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "completed", "cancelled", "completed", "completed",
                                                "completed", "pending"}));
  const auto stored = m->webapp_for("default", "fake");
  EXPECT_EQ(stored->actions[1].recipe, "keep me");
  // The learnt recipe is in the store as well as in the returned copy.
  EXPECT_EQ(stored->actions[2].recipe, out.app.actions[2].recipe);
  const auto texts = sink->texts();
  ASSERT_FALSE(texts.empty());
  // An input without a title is listed by its id: "chats" next to "Feed".
  EXPECT_EQ(texts.back(), session::Msg::monitoring("zh", "chats\u3001Feed"));
  // The third action has no title either, so the message falls back to its name.
  EXPECT_NE(std::find(texts.begin(), texts.end(), session::Msg::learned("zh", "third")), texts.end());

  // The abort flag before the first action: every open item cancelled, nothing posted.
  sink->clear();
  abort->store(true);
  auto stopped = train(*state, app, chat, session::Todos(7), "en", abort);
  for (const auto& t : stopped.todos) EXPECT_EQ(t.status, "cancelled");
  for (const auto& c : sink->calls()) EXPECT_NE(c.kind, "post");
}

}  // namespace
