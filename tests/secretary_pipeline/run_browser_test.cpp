// A whole learning run in a real headless chromium against the loopback messenger with the
// scripted model: re-analysis opens the chat session, the analysis, training and skill
// generation run, the to-dos move, the live messages fill, the stage ends "ready" and the
// closing summary is in the session's language.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api/state.hpp"
#include "driver_steps.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/run.hpp"
#include "secretary_browser.hpp"
#include "skills/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;
using namespace std::chrono_literals;
using testing_support::snapshot_index_with_text;

// Fixture for runs that drive a real browser: on top of the base's browser, messenger and scripted
// model it stores one connected app and signs it in. Both tests then start a run through the
// public call and read the result back from the manager, the session store and the skill folder.
class PipelineFullRun : public testing_support::SecretaryBrowserTest {
 protected:
  void SetUp() override {
    // Store lookups are pointed at a loopback port before the base SetUp, so whatever that starts
    // already reads this address and no lookup leaves the machine.
    setenv("TOLVANE_ADDON_STORE_URL", "http://127.0.0.1:9/api/addons", 1);
    SecretaryBrowserTest::SetUp();
    // A fatal failure or skip inside the base SetUp only returns from that function, so this one
    // has to check for itself before it uses state.
    if (stopped()) return;
    st = api::ApiState::make(state);
    app = fake_app("/");
    app.usage = "work";
    app.status = "connected";
    m = secretary::manager_of(*state);
    // The record has to be saved before a run starts: the run finds the app by company and id, and
    // reanalyze refuses one that is not "connected".
    ASSERT_TRUE(m->save_webapp(app).ok());
    // Signed in, the watcher's browser is let go: the run takes it from the pool.
    ASSERT_NO_FATAL_FAILURE(open_daemon_browser());
    // A fatal failure inside a helper ends only the helper; the wrapper turns it into the end of
    // SetUp.
    ASSERT_NO_FATAL_FAILURE(sign_in_by_calls(*browser));
    browser.reset();
  }
  void TearDown() override {
    // A run goes on after the call that started it has returned and still uses state and model, so
    // it gets up to 1800 x 100 ms = 180 s to end before the base takes them down.
    for (int i = 0; i < 1800 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
    unsetenv("TOLVANE_ADDON_STORE_URL");
    SecretaryBrowserTest::TearDown();
  }

  api::ApiState st;
  std::shared_ptr<secretary::manager::SecretaryManager> m;
  secretary::webapp::WebApp app;
};

TEST_F(PipelineFullRun, ReanalysisLearnsTheAppInItsChatSession) {
  // The scripted result of the analysis: one action, no inputs. The same numbers come back below
  // as the 1 and 0 of the "analyzed" message, and the action's name becomes the script's file
  // name.
  const Json analysis{{"kind", "messenger"},
                      {"summary", "A small messenger."},
                      {"inputs", Json::array()},
                      {"actions", Json::array({Json{{"name", "open_chat"},
                                                    {"title", "Open a chat"},
                                                    {"description", "Opens a chat."},
                                                    {"goal", "Open {to}"},
                                                    {"args", Json::array({Json{{"name", "to"}, {"required", true}}})}}})}};
  // Plays a two-step exploration by looking at the prompt. Without "clicked [" no click has
  // happened yet, so it asks for one on alice's row; once the prompt reports a click, it ends with
  // the analysis.
  model->rule("Explore one more section", std::function<std::string(const std::string&)>([&](const std::string& p) {
    if (p.find("clicked [") == std::string::npos) {
      // The index is looked up only from the snapshot on, so an earlier mention of the text cannot
      // match. Without the marker the whole prompt is searched, as substr(npos) would throw.
      const size_t at = p.find("Current page snapshot:\n");
      return core::json::dump_compact(
          Json{{"done", false}, {"explore", snapshot_index_with_text(p.substr(at == std::string::npos ? 0 : at), "a", "alice")}});
    }
    return core::json::dump_compact(Json{{"done", true}, {"explore", ""}, {"analysis", analysis}});
  }));
  // Ends the training's investigation in its first answer, leaving just a note for the authoring
  // step.
  model->rule("TRAINING INVESTIGATION",
              core::json::dump_compact(Json{{"done", true}, {"note", "1. click the chat row"}, {"action", nullptr}}));
  model->rule("Author the adapter for this exact interface",
              core::json::dump_compact(Json{{"verify", "the chat opens"}, {"adapter_js", "return {ok: true};"}}));

  // The last argument asks for a fresh run, so the app is really learned and no ready skill is
  // adopted. The call returns at once with the session id.
  auto out = run::reanalyze(st, "default", "fake", std::string("fa"), true);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const std::string sid = (*out)["session_id"];
  for (int i = 0; i < 1800 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
  // The loop above also ends when its time is up, so this tells a finished run from one that is
  // still going.
  ASSERT_EQ(run::runs_in_flight(), 0u);

  auto rec = *m->webapp_for("default", "fake");
  EXPECT_EQ(rec.pipeline, "ready") << rec.error;
  EXPECT_EQ(rec.kind, "messenger");
  ASSERT_TRUE(rec.action("open_chat"));
  // The trained action got its authored script (which then serves it in place of the recipe).
  EXPECT_TRUE(fs::exists(skills::skills_for_company(*state, "default")->dir() / "webapp-fake" / "adapters" /
                         "actions" / "open_chat.js"));

  const auto msgs = state->sessions.with([&](auto& s) { return s.get_messages(sid); });
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].role, "user");
  // The analysis' live message: reasoning, the browser tool parts, then the closing text.
  const auto& live = msgs[1];
  // Three is the least a browsing analysis can have: the reasoning, one tool part for the click,
  // and the closing text.
  ASSERT_GE(live.parts.size(), 3u);
  EXPECT_EQ(live.parts.front()["type"], "reasoning");
  EXPECT_EQ(live.parts[1]["type"], "tool");
  EXPECT_EQ(live.content, session::Msg::analyzed("fa", "messenger", "A small messenger.", 1, 0));
  // The summary is searched for in the whole list, since only the first two messages and the last
  // have a fixed place. The expected text is built from the stored record, so it must reflect what
  // the run saved.
  bool summary = false;
  for (const auto& msg : msgs)
    if (msg.content == pipeline_summary(rec, "fa")) summary = true;
  EXPECT_TRUE(summary) << "the Persian summary was posted";
  EXPECT_EQ(msgs.back().content, session::Msg::selfcheck_not_social("fa", "Fake"));

  const auto todos = state->sessions.with([&](auto& s) { return s.get_todos(sid); });
  ASSERT_EQ(todos.size(), 4u);  // analyse, learn open_chat, generate, report
  for (const auto& t : todos) EXPECT_EQ(t.status, "completed") << t.content;
  EXPECT_EQ(todos[2].content, "Generate skill webapp-fake");
  EXPECT_EQ(state->sessions.with([&](auto& s) { return s.get_session(sid); })->state, "idle");
  EXPECT_TRUE(fs::exists(skills::skills_for_company(*state, "default")->dir() / "webapp-fake" / "SKILL.md"));
}

// The improvement run in its chat session: the investigation sees the page, the plan is
// written into the skill, or refused with its reason; the stage returns to "ready".
TEST_F(PipelineFullRun, ImprovementRegistersAPlanOrReportsWhyNot) {
  // Both authoring answers come from this one variable: the rule below captures it by reference,
  // so assigning a new text later changes the reply without a second rule.
  std::string plan_reply = core::json::dump_compact(Json{{"name", "send_voice"},
                                                         {"title", "Send voice"},
                                                         {"verify", "a voice bubble"},
                                                         {"adapter_js", "return {ok: true};"}});
  // "done" with nothing to explore ends the investigation after its first look at the page, with
  // no click.
  model->rule("Either click ONE element", core::json::dump_compact(Json{{"done", true}, {"explore", ""}}));
  model->rule("Author the adapter for this feature",
              std::function<std::string(const std::string&)>([&](const std::string&) { return plan_reply; }));
  const fs::path dir = skills::skills_for_company(*state, "default")->dir() / "webapp-fake";
  // Waits at most 180 s and reports nothing itself; a run that is still going shows up in the
  // expectations after each call.
  auto wait = [&] {
    for (int i = 0; i < 1800 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
  };

  // The blanks around the feature are deliberate: the prompt check below finds "perform: send a
  // voice note" only if the leading ones were trimmed.
  auto out = improve::improve(st, "default", "fake", "  send a voice note ", std::string("en"));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ((*out)["status"], "improving");
  const std::string sid = (*out)["session_id"];
  wait();
  EXPECT_EQ(m->webapp_for("default", "fake")->pipeline, "ready");
  auto msgs = state->sessions.with([&](auto& s) { return s.get_messages(sid); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().content, session::Msg::improve_done("en", "Send voice", "send_voice", false));
  EXPECT_TRUE(fs::exists(dir / "adapters" / "actions" / "send_voice.js"));
  EXPECT_NE(std::ifstream(dir / "SKILL.md").good(), false);
  EXPECT_TRUE(m->webapp_for("default", "fake")->action("send_voice")) << "the action follows the skill";
  bool investigated = false;
  // Both texts must be in the same prompt, which shows that the investigation was given the
  // feature together with the page.
  for (const auto& p : model->prompts())
    if (p.find("Feature to learn how to perform: send a voice note") != std::string::npos &&
        p.find("Current page snapshot:") != std::string::npos)
      investigated = true;
  EXPECT_TRUE(investigated);
  for (const auto& t : state->sessions.with([&](auto& s) { return s.get_todos(sid); })) EXPECT_EQ(t.status, "completed");

  // A name outside snake_case is refused in the chat; the skill keeps what it had.
  plan_reply = core::json::dump_compact(Json{{"name", "Send-Message"}, {"adapter_js", "return {ok: true};"}});
  // The call itself succeeds, because the bad name is known only once the model has answered. The
  // refusal therefore arrives as the last chat message and not as an error of improve().
  auto again = improve::improve(st, "default", "fake", "send a message", std::string("en"));
  ASSERT_TRUE(again.ok());
  const std::string sid2 = (*again)["session_id"];
  wait();
  msgs = state->sessions.with([&](auto& s) { return s.get_messages(sid2); });
  EXPECT_EQ(msgs.back().content, session::Msg::improve_failed(
                                     "en", "adapter authoring failed: interface name 'Send-Message' must be snake_case"));
  const auto todos = state->sessions.with([&](auto& s) { return s.get_todos(sid2); });
  // The step before the failure stays completed, the failing one is cancelled, and the one never
  // reached stays pending. A user's stop in the learning tail differs: it cancels the open items.
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].status, "completed");
  EXPECT_EQ(todos[1].status, "cancelled");
  EXPECT_EQ(todos[2].status, "pending");
  // A refused plan does not mark the app "failed": the skill it had before still works, so the
  // stage goes back to "ready".
  EXPECT_EQ(m->webapp_for("default", "fake")->pipeline, "ready");
  EXPECT_FALSE(fs::exists(dir / "adapters" / "actions" / "Send-Message.js"));
  EXPECT_EQ(state->sessions.with([&](auto& s) { return s.get_session(sid2); })->state, "idle");
}

}  // namespace
