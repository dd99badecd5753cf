/*
 * Checks the parts that spot a run repeating itself: a step is reduced to a signature, a tracker
 * counts equal signatures in a window, and summaries turn memory into text. A last test covers the
 * wait for the interrupt flag, driven by a manual clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/loop_control.hpp"

namespace lc = agent::loop_control;
using agent::ActionStep;
using agent::MemoryStep;
using agent::ToolCallsStep;

TEST(LoopControl, TrackerWindowAndNudgeMark) {
  lc::LoopTracker t;
  std::vector<size_t> counts;
  for (int i = 0; i < 7; ++i) counts.push_back(t.record("a", 6));
  // The window holds six entries, so the seventh record pushes out the first and the count stays
  // at 6.
  EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 6}));
  t.nudged = "a";
  t.record("a", 6);
  EXPECT_EQ(t.nudged, std::optional<std::string>("a"));
  t.record("b", 6);
  // Repeating the nudged signature keeps the mark; a different one clears it.
  EXPECT_EQ(t.nudged, std::nullopt);
}

TEST(LoopControl, Signatures) {
  ActionStep a1{"", "x = 1\n  print(x)", "out", "", {}, 1, false};
  ActionStep a2{"", "x=1\nprint(x)", "out", "", {}, 2, false};
  EXPECT_EQ(lc::step_signature(a1), lc::step_signature(a2));
  // Whitespace is removed from the code, so two layouts of the same code count as a repeat.
  EXPECT_EQ(lc::step_signature(a1), std::optional<std::string>("code:x=1print(x)->out"));
  // A final step has no signature, and neither does one whose code is blank.
  EXPECT_EQ(lc::step_signature(ActionStep{"", "x", "", "", {}, 1, true}), std::nullopt);
  EXPECT_EQ(lc::step_signature(ActionStep{"", "  ", "", "", {}, 1, false}), std::nullopt);
  ActionStep long_obs{"", "c", std::string(150, 'o'), "", {}, 1, false};
  // Only the first 100 characters of the output count, so longer outputs that differ later look
  // equal.
  EXPECT_EQ(*lc::step_signature(long_obs), "code:c->" + std::string(100, 'o') + "…");
  auto call = [](const char* n, const char* args) { return llm::ToolCallRef::make("id", n, args); };
  ToolCallsStep t1{"", {call("b", "{\"x\": 1}"), call("a", "{}")}, {"r1", "r2"}, "", {}, 3};
  ToolCallsStep t2{"", {call("a", "{}"), call("b", "{\"x\":1}")}, {"r2", "r1"}, "", {}, 3};
  EXPECT_EQ(lc::step_signature(t1), lc::step_signature(t2));
  // Each call is joined to its own result before sorting, so "b" keeps "r1" although it now stands
  // second.
  EXPECT_EQ(*lc::step_signature(t1), "a:{}->r2 & b:{\"x\":1}->r1");
  // Calls without results give an empty signature, which is not the same as none.
  EXPECT_EQ(lc::step_signature(ToolCallsStep{"", {call("a", "{}")}, {}, "", {}, 1}), std::optional<std::string>(""));
  EXPECT_EQ(lc::step_signature(agent::NoteStep{"n"}), std::nullopt);
  EXPECT_EQ(agent::normalize_sig(std::string(200, 'x') + " \u3000"), std::string(160, 'x'));
}

TEST(LoopControl, HistoryAndDigest) {
  auto call = llm::ToolCallRef::make("1", "read_file", "{\"path\": \"a\"}");
  std::vector<MemoryStep> mem{agent::TaskStep{"", {}},
                              ActionStep{"thinking", "print(1)", "1", "", {}, 1, false},
                              agent::NoteStep{"steer"},
                              ToolCallsStep{"", {call}, {"content"}, "", {}, 2},
                              ActionStep{"done", "final_answer('x')", "", "", {}, 3, true}};
  EXPECT_EQ(lc::format_history_text(mem),
            "User: \nAssistant: thinking\nAction: print(1)\nResult: 1\nTool read_file: content\nAssistant: done");
  EXPECT_EQ(lc::recent_steps_summary(mem, 6),
            "step 1 [code]: print(1) -> 1\nstep 2 [tool]: read_file {\"path\":\"a\"} -> content");
  EXPECT_EQ(lc::recent_steps_summary(mem, 0), "");
  // The final step uses one of the two places but is not listed.
  EXPECT_EQ(lc::recent_steps_summary(mem, 2), "step 2 [tool]: read_file {\"path\":\"a\"} -> content");
}

TEST(LoopControl, InterruptWatcherPollsTheFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  core::ManualClock clock;
  EXPECT_TRUE(agent::interrupt_fired(flag, clock));  // already set: first poll completes
  flag->store(false);
  bool fired = false;
  std::jthread waiter([&] { fired = agent::interrupt_fired(flag, clock); });
  while (clock.waiters() == 0) std::this_thread::yield();
  flag->store(true);
  // The waiter is already blocked on the clock and the flag is set, so this advance lets the next
  // poll see it.
  clock.advance(std::chrono::milliseconds(100));
  waiter.join();
  EXPECT_TRUE(fired);
  flag->store(false);
  std::stop_source stop;
  // The clock does not move again, so only the stop request can end this wait, and it must report
  // false.
  std::jthread stopped([&] { EXPECT_FALSE(agent::interrupt_fired(flag, clock, stop.get_token())); });
  stop.request_stop();
}
