// The run's action-loop detector in real runs against the loopback provider: native "browser"
// calls reach a scripted engine in the engine slot, and their results carry the advice.
#include "agent/runner/run_loop.hpp"
#include "app_state/app_state.hpp"
#include "browser_agent/adapter.hpp"
#include "loop_fixture.hpp"

namespace runner_test {
namespace {

using browser_agent::adapter::Answer;
using testing_support::FakeReply;
using testing_support::FakeToolCall;

// Every operation answers a fixed text and counts itself.
class CountingEngine : public browser_agent::adapter::BrowserBackend {
 public:
  // Atomic, so that calls made from another thread than the test's are counted correctly.
  std::atomic<int> clicks{0}, snapshots{0};
  Answer navigate(const std::string&, bool) override { return std::string("opened"); }
  Answer snapshot() override {
    ++snapshots;
    return std::string("URL: https://a.test/\nTitle: A\n[1]<button> \"Go\"");
  }
  Answer read() override { return std::string("page"); }
  // The target is echoed, so a result of "Clicked 3" also shows that the argument arrived.
  Answer click(const std::string& t) override {
    ++clicks;
    return "Clicked " + t;
  }
  Answer fill(const std::string&, const std::string&) override { return std::string("filled"); }
  Answer type_text(const std::string&, const std::string&) override { return std::string("typed"); }
  Answer press(const std::string&) override { return std::string("pressed"); }
  Answer scroll(const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>) override {
    return std::string("Scrolled down");
  }
  Answer eval_js(const std::string&) override { return std::string("JS result: 1"); }
  Answer back() override { return std::string("back"); }
  Answer forward() override { return std::string("forward"); }
  Answer reload() override { return std::string("reload"); }
  Answer close() override { return std::string("closed"); }
  Answer screenshot(const std::optional<std::string>&) override { return std::string(); }
  Answer dropdown_options(uint64_t) override { return std::string(); }
  Answer select_dropdown(uint64_t, const std::string&) override { return std::string(); }
  Answer find_text(const std::string&) override { return std::string(); }
  Answer find_elements(const std::string&) override { return std::string(); }
  Answer list_tabs() override { return std::string("Open tabs (1)"); }
  core::Result<std::vector<browser_agent::adapter::BackendTab>> list_tabs_structured() override {
    return std::vector<browser_agent::adapter::BackendTab>{};
  }
  std::optional<browser_agent::adapter::BackendTab> active_page_info() override { return std::nullopt; }
  Answer tab_new(const std::string&) override { return std::string("new tab"); }
  Answer tab_switch(const std::string&) override { return std::string("switched"); }
  Answer tab_close(const std::string&) override { return std::string("closed"); }
  Answer tab_read(const std::string&) override { return std::string("tab"); }
  Answer close_active_tab() override { return std::string("closed"); }
  core::Status show_window() override { return {}; }
  core::Status park_window() override { return {}; }
  std::string tab_context() override { return "[page] A"; }
  std::string current_url() const override { return "https://a.test/"; }
  browser_agent::adapter::Capabilities capabilities() const override { return 0; }
};

// The advice is added to the end of a result, so the blank line in front belongs to the expected
// text. The count of 5 is fixed here; a sixth repeat reads differently.
const std::string kFive =
    "\n\n[loop-watch] Heads up: you have repeated a similar action 5 times in the last 20 actions. If this is "
    "intentional and making progress, carry on. If not, it might be worth reconsidering your approach.";

class LoopWatch : public LoopFixture {
 protected:
  // Puts a new scripted engine into the app's engine slot for each test, so the click count starts
  // at zero.
  void SetUp() override {
    LoopFixture::SetUp();
    engine = std::make_shared<CountingEngine>();
    app->browser_engine.set(std::make_shared<browser_agent::adapter::TauriBrowserAdapter>(
        browser_agent::adapter::TauriBrowserAdapter{engine, true}));
  }

  // One reply holding `n` equal native calls of the browser tool.
  static FakeReply browser_calls(size_t n, const std::string& args) {
    FakeReply r = FakeReply::text("");
    // The ids differ (b0, b1 and so on) while the arguments stay equal, so the calls are separate
    // but count as the same action.
    for (size_t i = 0; i < n; ++i) r.with_tool_call(FakeToolCall{"b" + std::to_string(i), "browser", args});
    return r;
  }
  static FakeReply final_answer() {
    return FakeReply::text("").with_tool_call(FakeToolCall{"f", "final_answer", R"({"answer":"done"})"});
  }

  // The results of the run's native tool calls, in order.
  static std::vector<std::string> results(agent::runner::AgentRun& run) {
    // Entries of other kinds are skipped, so clicks made from agent code do not appear here as
    // results of their own.
    std::vector<std::string> out;
    for (auto& e : run.memory_copy())
      if (auto* t = std::get_if<agent::ToolCallsStep>(&e))
        for (auto& r : t->results) out.push_back(r);
    return out;
  }

  // Shared with the adapter, so the test can still read the counters after the run.
  std::shared_ptr<CountingEngine> engine;
};

// All five clicks come in one reply, which shows that the count goes up per call and not per step.
TEST_F(LoopWatch, FifthEqualClickCarriesTheAdviceAndANewRunStartsClean) {
  fake.push(browser_calls(5, R"({"operation":"click","target":"3"})"));
  fake.push(final_answer());
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "click it", {});
  ASSERT_TRUE(r.ok()) << r.error->message;
  // The advice does not block anything: the fifth click still reaches the engine.
  EXPECT_EQ(engine->clicks.load(), 5);
  auto got = results(*run);
  ASSERT_GE(got.size(), 5u);
  // The first four results must be untouched; index 4 is the fifth call, where the advice starts.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], "Clicked 3") << i;
  EXPECT_EQ(got[4], "Clicked 3" + kFive);
  // The model reads the advice as the call's result, and the stored part shows it too.
  auto steps = step_requests();
  // One request brought the clicks and the next brought the final answer, so the second is the one
  // that carries the click results back to the model.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1].body.find("[loop-watch] Heads up"), std::string::npos);
  bool stored_part = false;
  // The id "tool-1-4" belongs to the fifth click, as the calls are numbered from 0. The flag
  // starts as false, so a part that was not stored fails the test too.
  for (auto& p : stored().parts)
    if (p["type"] == "tool" && p["id"] == "tool-1-4") stored_part = p["output"] == "Clicked 3" + kFive;
  EXPECT_TRUE(stored_part);

  // A new run has a detector of its own.
  fake.push(browser_calls(1, R"({"operation":"click","target":"3"})"));
  fake.push(final_answer());
  auto again = make_run(loop_context(), {});
  ASSERT_TRUE(agent::runner::run_agent(*again, "again", {}).ok());
  // A count carried over from the first run would make this the sixth equal click and add the
  // advice.
  EXPECT_EQ(results(*again).at(0), "Clicked 3");
  // One entry for two native calls: the click is recorded, the final answer is not.
  EXPECT_EQ(again->loop_detector.recent_action_hashes().size(), 1u);
}

// Five clicks from code are followed by four native ones. If the code's clicks were counted, the
// native calls would be repeats 6 to 9 and would carry advice.
TEST_F(LoopWatch, ClicksFromAgentCodeAreNotRecorded) {
  fake.push(FakeReply::text("Thought: click.\n<code>\nfor i in range(5):\n    browser(operation=\"click\", "
                            "target=\"3\")\nprint(\"clicked\")\n</code>"));
  // Four stays one below the fifth repeat, where the advice begins, so any advice seen must come
  // from the clicks made in code.
  fake.push(browser_calls(4, R"({"operation":"click","target":"3"})"));
  fake.push(final_answer());
  auto run = make_run(loop_context(), {});
  ASSERT_TRUE(agent::runner::run_agent(*run, "click it", {}).ok());
  // Five clicks from the code and four native ones all reached the engine; the detector below
  // holds only the four.
  EXPECT_EQ(engine->clicks.load(), 9);
  for (auto& r : results(*run)) EXPECT_EQ(r.find("[loop-watch]"), std::string::npos) << r;
  EXPECT_EQ(run->loop_detector.recent_action_hashes().size(), 4u);
}

// Step by step: a hand-over in any case is left alone, page readings in any case are
// recorded, and both paragraphs come together.
TEST_F(LoopWatch, HandOffIsLeftAloneAndReadingsRecordThePage) {
  // The run is made but not started; the calls go straight to watch_browser_call, so the test
  // controls each operation and result text.
  auto run = make_run(loop_context(), {});
  using core::json::Json;
  // Six equal calls are more than the five that bring advice for a click, yet the text must come
  // back unchanged.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(run->watch_browser_call(Json{{"operation", "HandOff"}, {"reason", "captcha"}}, "handed"), "handed");
  }
  EXPECT_TRUE(run->loop_detector.recent_action_hashes().empty());
  const std::string page(5000, 'p');
  std::string last;
  // Only the sixth result is kept, as it shows both counts at their highest.
  for (int i = 0; i < 6; ++i) last = run->watch_browser_call(Json{{"operation", "SnapShot"}}, page);
  // The first reading has nothing before it to match, so six equal pages give 5 unchanged.
  EXPECT_EQ(run->loop_detector.consecutive_unchanged(), 5u);
  EXPECT_EQ(run->loop_detector.page_history().back().text_length, 5000u);
  // The page text comes first, then the repeat advice with 6, then the page advice with 5. The two
  // numbers differ because one counts actions and the other counts matches with the reading
  // before.
  EXPECT_EQ(last, page + "\n\n[loop-watch] Heads up: you have repeated a similar action 6 times in the last 20 actions. "
                         "If this is intentional and making progress, carry on. If not, it might be worth "
                         "reconsidering your approach.\n\nThe page content has not changed across 5 consecutive "
                         "actions. Your actions might not be having the intended effect. It could be worth trying a "
                         "different element or approach.");
  // Clicks do not read the page: the page count stays.
  run->watch_browser_call(Json{{"operation", "click"}, {"target", "1"}}, "Clicked 1");
  // Six readings leave five entries, so the oldest has been dropped; a click that added an entry
  // could not be seen from this size alone.
  EXPECT_EQ(run->loop_detector.page_history().size(), 5u);
  // The click must neither raise this count nor reset it, since its result says nothing about
  // whether the page changed.
  EXPECT_EQ(run->loop_detector.consecutive_unchanged(), 5u);
}

}  // namespace
}  // namespace runner_test
