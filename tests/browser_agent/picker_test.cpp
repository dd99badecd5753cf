// The element picker's host side over a scripted application handle: the page's answers to
// "pick_start" and "pick_result" come from a script, the poll interval from a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "browser_agent/adapter/picker.hpp"

namespace {

namespace ba = browser_agent::adapter;
using core::json::Json;

// Answers bridge calls from a script; "fail" makes the evaluation itself fail.
class ScriptedPage : public ba::AppHandle {
 public:
  // Guards the recorded actions and the scripted answers, which a poller uses on its own thread
  // while the test counts or refills them.
  std::mutex mu;
  // Read without the lock, so change it only while no poller is running.
  bool has_view = true;
  std::string start_answer = R"({"success":true})";
  std::deque<std::string> results;  // answers of "pick_result", in order
  // Given whenever the script has run out. By default it reports a pick still active, so an
  // exhausted script does not end the poller by itself.
  std::string idle_result = R"({"active":true,"result":null})";
  std::vector<std::string> actions;

  size_t count(const std::string& action) {
    std::lock_guard g(mu);
    return static_cast<size_t>(std::count(actions.begin(), actions.end(), action));
  }

  // No value stands for a browser that is not running; any label but the agent's gets the same
  // answer.
  std::optional<ba::WebviewId> webview(const std::string& label) override {
    if (label != "agent-browser" || !has_view) return std::nullopt;
    return ba::WebviewId{7};
  }
  core::Status eval_with_callback(ba::WebviewId, const std::string& script,
                                  std::function<void(std::string)> done) override {
    // Takes the action name out of the call: the 5 skips the characters of run(" and the name ends
    // at the next quote, so run("pick_start", {}) gives pick_start. It suits only scripts that
    // hold such a call and names without quotes.
    size_t at = script.find("run(\"") + 5;
    std::string action = script.substr(at, script.find('"', at) - at);
    std::string answer;
    {
      std::lock_guard g(mu);
      // Recorded before the answer is chosen, so evaluations that fail are counted as well.
      actions.push_back(action);
      if (action == "pick_start") {
        answer = start_answer;
      } else if (action == "pick_result") {
        if (results.empty()) {
          answer = idle_result;
        } else {
          answer = results.front();
          results.pop_front();
        }
      } else {
        answer = R"({"success":true})";
      }
    }
    // A failed evaluation returns an error and never calls back. Otherwise the callback runs at
    // once on the caller's thread, after the lock is released, so it may use the page again
    // without a deadlock.
    if (answer == "fail") return core::fail("webview gone");
    done(answer);
    return {};
  }

  // From here on the overrides only satisfy the interface with fixed answers; they record nothing.
  bool has_window(const std::string&) override { return false; }
  core::Status build_window(const ba::WindowSpec&) override { return core::fail("no"); }
  core::Result<ba::WebviewId> add_child_webview(const std::string&, const ba::WebviewSpec&, double, double, double,
                                                double) override {
    return core::fail("no");
  }
  core::Status webview_op(ba::WebviewId, ba::WebviewOp) override { return {}; }
  core::Status set_webview_position(ba::WebviewId, double, double) override { return {}; }
  core::Status set_webview_size(ba::WebviewId, double, double) override { return {}; }
  core::Status reparent_webview(ba::WebviewId, const std::string&) override { return {}; }
  core::Status window_op(const std::string&, ba::WindowOp) override { return {}; }
  core::Status eval(ba::WebviewId, const std::string&) override { return {}; }
};

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
  // The sink keeps a pointer to this object, so the object must outlive every poller that was
  // given the sink.
  ba::AppEventSink sink() {
    return [this](const std::string& name, const Json& payload) {
      std::lock_guard g(mu);
      got.emplace_back(name, payload);
    };
  }
  // Returns a copy made under the lock and checks on the way that each event carried the expected
  // name.
  std::vector<Json> payloads() {
    std::lock_guard g(mu);
    std::vector<Json> out;
    for (auto& [name, p] : got) {
      EXPECT_EQ(name, "browser://element-picked");
      out.push_back(p);
    }
    return out;
  }
};

// Moves the clock from one poll to the next until every poller has ended.
void run_pollers(core::ManualClock& clock) {
  // This limit is real time, not the manual clock's, so a stuck poller ends in a failed check and
  // not in an endless loop.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ba::running_pick_pollers() > 0 && std::chrono::steady_clock::now() < give_up) {
    // The clock moves only when somebody waits on it. With no waiter the poller is still at work
    // between two waits, so the loop gives it a moment of real time.
    if (clock.waiters() > 0) {
      clock.advance_to_next_deadline();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // A failed ASSERT leaves only this helper, so the calling test goes on with its own checks.
  ASSERT_EQ(ba::running_pick_pollers(), 0u);
}

TEST(ElementPicker, PollerOutcomes) {
  const std::string inactive = R"({"active":false,"result":null})";
  const std::string active = R"({"active":true,"result":null})";
  const std::string picked = R"({"active":false,"result":{"tag":"a","id":"x"}})";
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::vector<Json> events;
    size_t polls;
    size_t stops;
  };
  // Four inactive polls cancel the pick, and an active one starts the count again: three inactive,
  // one active, three inactive and then the result make eight polls and no cancellation. A failed
  // poll neither adds to the count nor clears it. A result wins even though its answer says
  // inactive, and only a pick is followed by "pick_stop".
  const Case cases[] = {
      {"picked at the first poll", {picked}, {Json{{"tag", "a"}, {"id", "x"}}}, 1, 1},
      {"four polls without a pick", {active, inactive, inactive, inactive, inactive}, {Json{{"cancelled", true}}}, 5, 0},
      {"an active poll resets the count",
       {inactive, inactive, inactive, active, inactive, inactive, inactive, picked},
       {Json{{"tag", "a"}, {"id", "x"}}},
       8,
       1},
      {"a failed poll leaves the count", {inactive, inactive, inactive, "fail", inactive}, {Json{{"cancelled", true}}}, 5, 0},
      {"a non-boolean active counts as inactive",
       {R"({"active":"true"})", R"({"result":null})", "[]", "null"},
       {Json{{"cancelled", true}}},
       4,
       0},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<ScriptedPage>();
    // No lock is needed yet, because the poller that reads the answers has not been started.
    page->results.assign(c.results.begin(), c.results.end());
    auto clock = std::make_shared<core::ManualClock>();
    Events events;
    ASSERT_TRUE(ba::start_element_pick(page, events.sink(), clock)) << c.name;
    run_pollers(*clock);
    EXPECT_EQ(events.payloads(), c.events) << c.name;
    EXPECT_EQ(page->count("pick_result"), c.polls) << c.name;
    EXPECT_EQ(page->count("pick_stop"), c.stops) << c.name;
  }
}

// Failed polls never add to the inactive count, so only the limit of 600 polls ends this pick, and
// it ends silently where the inactive case sends a cancelled event.
TEST(ElementPicker, FailingBridgeEndsAfterSixHundredPollsWithoutEvent) {
  auto page = std::make_shared<ScriptedPage>();
  page->idle_result = "fail";
  auto clock = std::make_shared<core::ManualClock>();
  auto start = clock->now();
  Events events;
  ASSERT_TRUE(ba::start_element_pick(page, events.sink(), clock));
  run_pollers(*clock);
  EXPECT_TRUE(events.payloads().empty());
  EXPECT_EQ(page->count("pick_result"), 600u);
  // One interval passes per poll, all of it on the manual clock, so the test does not wait through
  // it in real time.
  EXPECT_EQ(clock->now() - start, 600 * ba::kPickPollInterval);
}

TEST(ElementPicker, StartFailures) {
  struct Case {
    std::string answer;
    bool has_view;
    std::string error;
  };
  // Only a boolean true counts as success; the string "true" does not. The page's error is passed
  // on when it is a string, even an empty one, while the number 3 gives way to the general
  // message. In the last row the webview is missing, so the page's good answer does not help.
  const Case cases[] = {
      {R"({"success":false})", true, "pick_start failed"},
      {R"({"success":false,"error":3})", true, "pick_start failed"},
      {R"({"success":"true"})", true, "pick_start failed"},
      {R"({"success":false,"error":""})", true, ""},
      {R"({"success":false,"error":"no page"})", true, "no page"},
      {"fail", true, "webview gone"},
      {R"({"success":true})", false, "Browser is not running — open a page first"},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<ScriptedPage>();
    page->start_answer = c.answer;
    page->has_view = c.has_view;
    // An empty sink will do, since a failed start leaves no poller that could call it, as the
    // count of zero below confirms.
    auto started = ba::start_element_pick(page, {}, std::make_shared<core::ManualClock>());
    ASSERT_FALSE(started) << c.answer;
    EXPECT_EQ(started.error().message, c.error);
    EXPECT_EQ(ba::running_pick_pollers(), 0u);
  }
  auto none = ba::start_element_pick(nullptr, {}, std::make_shared<core::ManualClock>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "GTK app handle not available");

  // Stopping answers no value whatever the page says, and fails only without the webview.
  auto page = std::make_shared<ScriptedPage>();
  EXPECT_TRUE(ba::stop_element_pick(page));
  page->has_view = false;
  auto stopped = ba::stop_element_pick(page);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Browser is not running — open a page first");
}

// A second start ends the first pick's poller without an event: one pick, one event.
TEST(ElementPicker, SecondStartEndsTheEarlierPoller) {
  auto page = std::make_shared<ScriptedPage>();
  auto clock = std::make_shared<core::ManualClock>();
  Events events;
  ASSERT_TRUE(ba::start_element_pick(page, events.sink(), clock));
  ASSERT_TRUE(ba::start_element_pick(page, events.sink(), clock));
  // The first poller is gone before the clock moves at all.
  for (int i = 0; i < 2000 && ba::running_pick_pollers() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Nothing has moved the clock, so the first poller cannot have ended through a poll; the second
  // start must have woken it.
  EXPECT_EQ(ba::running_pick_pollers(), 1u);
  {
    // The remaining poller may look at the answers at any time, so the script is replaced under
    // the lock.
    std::lock_guard g(page->mu);
    page->results = {R"({"active":false,"result":{"tag":"b"}})"};
  }
  run_pollers(*clock);
  EXPECT_EQ(events.payloads(), (std::vector<Json>{Json{{"tag", "b"}}}));
  // A single poll in total shows that the earlier poller ended without asking the page, so it
  // could not take the answer meant for the second.
  EXPECT_EQ(page->count("pick_result"), 1u);
}

}  // namespace
