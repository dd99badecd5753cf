// A whole learning run in a real headless chromium against the loopback messenger with the
// scripted model: re-analysis opens the chat session, the analysis, training and skill
// generation run, the to-dos move, the live messages fill, the stage ends "ready" and the
// closing summary is in the session's language.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "fake_provider.hpp"
#include "fake_webapp.hpp"
#include "scripted_model.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/run.hpp"
#include "skills/manager.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;
using namespace std::chrono_literals;

// The number of the element `tag` whose text (the line after it) is `text`.
std::string index_with_text(const std::string& snapshot, const std::string& tag, const std::string& text) {
  std::istringstream in(snapshot);
  std::string line, last_index, last_tag;
  static const std::regex re(R"(\[(\d+)\]<(\w+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      last_index = m[1].str();
      last_tag = m[2].str();
    } else if (last_tag == tag && core::text::trim(line) == text) {
      return last_index;
    }
  }
  return "";
}

class PipelineFullRun : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    setenv("TOLVANE_ADDON_STORE_URL", "http://127.0.0.1:9/api/addons", 1);
    state = app_state::AppState::new_in_dir(dir());
    state->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake.base_url(), "sk-test");
      s.add_model(p.id, "m1", "m1");
    });
    model.emplace(fake);
    st = api::ApiState::make(state);
    app.id = "fake";
    app.company_id = "default";
    app.title = "Fake";
    app.url = web.url("/");
    app.usage = "work";
    app.status = "connected";
    m = secretary::manager_of(*state);
    ASSERT_TRUE(m->save_webapp(app).ok());
    auto b = secretary::browser_pool::daemon_browser(*m, secretary::launch_policy(*state), "default", "fake");
    ASSERT_TRUE(b.ok()) << b.error().message;
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, **b, web.url("/login")).ok());
    for (const char* v : {"09120000000", "12345", "secret-pass"})
      ASSERT_TRUE((*b)->eval_raw(std::string("fetch('/api/login',{method:'POST',headers:{'Content-Type':'application/"
                                             "json'},body:JSON.stringify({value:'") +
                                 v + "'})}).then(r => r.text())")
                      .ok());
  }
  void TearDown() override {
    for (int i = 0; i < 1800 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
    unsetenv("TOLVANE_ADDON_STORE_URL");
    if (model) EXPECT_EQ(model->overlaps(), 0u);
    if (state) {
      if (auto mm = secretary::manager_of(*state)) secretary::daemon::shutdown_all(*mm);
      if (auto s = skills::skills_for_company(*state, "default")) s->shutdown_all();
    }
    DataDirTest::TearDown();
  }

  testing_support::FakeWebApp web;
  testing_support::FakeProvider fake;
  std::optional<testing_support::ScriptedModel> model;
  std::shared_ptr<app_state::AppState> state;
  api::ApiState st;
  std::shared_ptr<secretary::manager::SecretaryManager> m;
  secretary::webapp::WebApp app;
};

TEST_F(PipelineFullRun, ReanalysisLearnsTheAppInItsChatSession) {
  const Json analysis{{"kind", "messenger"},
                      {"summary", "A small messenger."},
                      {"inputs", Json::array()},
                      {"actions", Json::array({Json{{"name", "open_chat"},
                                                    {"title", "Open a chat"},
                                                    {"description", "Opens a chat."},
                                                    {"goal", "Open {to}"},
                                                    {"args", Json::array({Json{{"name", "to"}, {"required", true}}})}}})}};
  model->rule("Explore one more section", std::function<std::string(const std::string&)>([&](const std::string& p) {
    if (p.find("clicked [") == std::string::npos) {
      const size_t at = p.find("Current page snapshot:\n");
      return core::json::dump_compact(
          Json{{"done", false}, {"explore", index_with_text(p.substr(at == std::string::npos ? 0 : at), "a", "alice")}});
    }
    return core::json::dump_compact(Json{{"done", true}, {"explore", ""}, {"analysis", analysis}});
  }));
  model->rule("TRAINING INVESTIGATION",
              core::json::dump_compact(Json{{"done", true}, {"note", "1. click the chat row"}, {"action", nullptr}}));
  model->rule("Author the adapter for this exact interface",
              core::json::dump_compact(Json{{"verify", "the chat opens"}, {"adapter_js", "return {ok: true};"}}));

  auto out = run::reanalyze(st, "default", "fake", std::string("fa"), true);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const std::string sid = (*out)["session_id"];
  for (int i = 0; i < 1800 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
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
  ASSERT_GE(live.parts.size(), 3u);
  EXPECT_EQ(live.parts.front()["type"], "reasoning");
  EXPECT_EQ(live.parts[1]["type"], "tool");
  EXPECT_EQ(live.content, session::Msg::analyzed("fa", "messenger", "A small messenger.", 1, 0));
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

}  // namespace
