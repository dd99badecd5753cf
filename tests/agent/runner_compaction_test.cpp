// Compaction of the step memory: the trigger at 70 % of the context window, the cut inside
// the current turn and of earlier turns, the stored compaction part and its events, and
// the summary call's failures that change nothing.
#include "agent/loop_control.hpp"
#include "agent/parts.hpp"
#include "core/unicode.hpp"
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

using testing_support::FakeReply;

// An action whose history text is about `chars` characters (observation up to 1500 each).
agent::MemoryStep sized_action(size_t step, size_t chars) {
  agent::ActionStep a;
  a.step_number = step;
  size_t out = std::min<size_t>(chars, 1500);
  a.model_output = std::string(out, 'm');
  chars -= out;
  size_t code = std::min<size_t>(chars, 800);
  a.code = std::string(code, 'c');
  chars -= code;
  a.observation = std::string(std::min<size_t>(chars, 1500), 'o');
  return a;
}

size_t history(const agent::MemoryStep& s) { return core::text::char_count(agent::loop_control::format_history_text({s})); }

std::vector<agent::MemoryStep> long_turn(size_t steps) {
  std::vector<agent::MemoryStep> m{agent::TaskStep{"big job", {"data:image/png;base64,AA"}}};
  for (size_t i = 1; i <= steps; ++i) m.push_back(sized_action(i, 3800));
  return m;
}

TEST_F(RunnerTest, CompactionStartsAtSeventyPercentOfTheWindow) {
  auto run = make_run(long_turn(12));
  run->ctx.last_prompt_tokens->store(699999);  // default window 1,000,000: just below
  fake.push(FakeReply::text("step reply"));
  ASSERT_EQ(run->generate_step(2, false, false).kind, agent::StepOutcome::Kind::Completed);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(run->memory_copy().size(), 13u);

  run->ctx.last_prompt_tokens->store(700000);  // exactly 70 %: compacts
  fake.push(FakeReply::text("  ## Objective\n- build it  "));
  fake.push(FakeReply::text("next step"));
  ASSERT_EQ(run->generate_step(3, false, false).kind, agent::StepOutcome::Kind::Completed);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The summary call: whole reply, the folded steps and then the instruction.
  EXPECT_EQ(reqs[1].json.value("stream", false), false);
  EXPECT_EQ(reqs[1].json["messages"].back()["content"], agent::compaction_instruction(std::nullopt));
  // Each step renders to about 3,830 characters: the newest 8 stay (under 32,000).
  auto mem = run->memory_copy();
  ASSERT_EQ(mem.size(), 10u);
  ASSERT_TRUE(std::holds_alternative<agent::SummaryStep>(mem[0]));
  EXPECT_EQ(std::get<agent::SummaryStep>(mem[0]).text, "## Objective\n- build it");
  EXPECT_EQ(std::get<agent::TaskStep>(mem[1]).text, "big job");
  EXPECT_TRUE(std::get<agent::TaskStep>(mem[1]).images.empty());
  EXPECT_EQ(std::get<agent::ActionStep>(mem[2]).step_number, 5u);
  EXPECT_EQ(run->ctx.last_prompt_tokens->load(), 0u);
  // The step after it is built from the compacted memory.
  EXPECT_EQ(reqs[2].json["messages"][1]["content"],
            "[Previous conversation summary — keep this context]:\n## Objective\n- build it");

  auto msg = stored();
  ASSERT_EQ(msg.parts.size(), 1u);
  const Json& part = msg.parts[0];
  EXPECT_EQ(part["type"], "compaction");
  EXPECT_TRUE(part["id"].get<std::string>().starts_with("compaction-c"));
  EXPECT_EQ(part["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(part["auto"], true);
  EXPECT_EQ(part["tail_start_id"], user_id);
  EXPECT_EQ(part["summarized_steps"], Json::parse("[1,2,3,4]"));
  EXPECT_EQ(part["agent"], "build");
  auto evs = all_events();
  EXPECT_EQ(parts_of(evs, "compaction").size(), 1u);
  bool compacted = false;
  for (auto& e : evs)
    if (e.type == "session.compacted") {
      compacted = true;
      EXPECT_EQ(e.properties, Json({{"id", sid}, {"message_id", mid}, {"auto", true}}));
    }
  EXPECT_TRUE(compacted);
}

TEST_F(RunnerTest, EarlierTurnsAreFoldedWholeAndThePreviousSummaryIsUpdated) {
  std::vector<agent::MemoryStep> m{agent::SummaryStep{"old summary"}, agent::TaskStep{"first", {}},
                                   sized_action(1, 3000), agent::TaskStep{"second", {"img"}}, sized_action(1, 100)};
  auto run = make_run(m);
  fake.push(FakeReply::text("new summary"));
  run->summarize_memory();
  auto mem = run->memory_copy();
  ASSERT_EQ(mem.size(), 3u);
  EXPECT_EQ(std::get<agent::SummaryStep>(mem[0]).text, "new summary");
  EXPECT_EQ(std::get<agent::TaskStep>(mem[1]).images, std::vector<std::string>{"img"});
  std::string instruction = fake.requests()[0].json["messages"].back()["content"];
  EXPECT_NE(instruction.find("<previous-summary>\nold summary\n</previous-summary>"), std::string::npos);
  EXPECT_FALSE(stored().parts[0].contains("summarized_steps"));
}

TEST_F(RunnerTest, NothingChangesWhenThereIsNothingToFoldOrTheSummaryFails) {
  // A task and one step: too short.
  auto short_run = make_run({agent::TaskStep{"t", {}}, sized_action(1, 3000)});
  short_run->summarize_memory();
  // A whole turn that fits the verbatim tail.
  auto fits = make_run(long_turn(5));
  fits->summarize_memory();
  EXPECT_EQ(fake.request_count(), 0u);

  auto run = make_run(long_turn(12));
  run->ctx.last_prompt_tokens->store(5);
  fake.push(FakeReply::text("   \n "));  // blank summary
  run->summarize_memory();
  fake.push(FakeReply::http_error(500, "down"));
  run->summarize_memory();
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(run->memory_copy().size(), 13u);
  EXPECT_EQ(run->ctx.last_prompt_tokens->load(), 5u);
  EXPECT_TRUE(stored().parts.empty());
  for (auto& e : all_events()) EXPECT_NE(e.type, "session.compacted");
}

TEST_F(RunnerTest, KeepRecentStepsKeepsTheNewestWithinTheBudget) {
  std::vector<agent::MemoryStep> steps{sized_action(1, 3800), sized_action(2, 3800), sized_action(3, 3800)};
  size_t one = history(steps[0]);
  auto kept = AgentRun::keep_recent_steps(steps, 2 * one + 1);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<agent::ActionStep>(kept[0]).step_number, 2u);
  // The newest step stays even when it alone is over the budget.
  EXPECT_EQ(AgentRun::keep_recent_steps(steps, 10).size(), 1u);
  EXPECT_TRUE(AgentRun::keep_recent_steps({}, 10).empty());
}

TEST_F(RunnerTest, SummaryCallIsBoundedByItsTimeLimit) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = context();
  c.services.clock = clock;
  auto run = make_run(c, long_turn(12));
  // The provider holds its answer until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  fake.on_request([released](const testing_support::RecordedRequest&) -> std::optional<FakeReply> {
    released.wait_for(5s);
    return FakeReply::text("late summary");
  });
  auto fut = std::async(std::launch::async, [&] { run->summarize_memory(); });
  ASSERT_TRUE(fake.wait_for_requests(1));
  clock->advance(89s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  release->set_value();
  EXPECT_EQ(run->memory_copy().size(), 13u);
  EXPECT_TRUE(stored().parts.empty());
}

}  // namespace
}  // namespace runner_test
