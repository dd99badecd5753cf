// The repeat guard, the controller review against the fake provider (and its time limit on
// a manual clock), the reading of verdicts and their notes.
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

using agent::Review;
using testing_support::FakeReply;

// parse_review is called on the class, without a run, so a case needs no more than a raw reply and
// the Review it must give.
TEST(ParseReview, VerdictWordsAreMatchedAsWholeWords) {
  struct Case {
    std::string reply;
    Review want;
  };
  // Verdict words count only in upper case and standing alone, so "steer: lower case" and
  // "NONSTOP: x" end as a continue, as does an empty reply. Colons and spaces after the word are
  // dropped, so "STEER:: run the tests" gives "run the tests", and a word with nothing behind it
  // gets a default text. When STOP comes before STEER, the stop keeps the whole rest as its
  // reason.
  const Case cases[] = {
      {"COMPLETE", Review::complete()},
      {"  COMPLETE.\n", Review::complete()},
      {"INCOMPLETE", Review::cont()},  // never read as COMPLETE
      {"The goal is INCOMPLETE; STEER: verify the output", Review::steer("verify the output")},
      {"STOP: looping on the same file", Review::stop("looping on the same file")},
      {"STOP:", Review::stop("no progress toward the goal")},
      {"STEER:: run the tests", Review::steer("run the tests")},
      {"STEER", Review::steer("Get back on track toward the goal.")},
      {"STOP: stuck. STEER: try again", Review::stop("stuck. STEER: try again")},
      {"steer: lower case", Review::cont()},
      {"CONTINUE", Review::cont()},
      {"NONSTOP: x", Review::cont()},
      {"", Review::cont()},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::runner::AgentRun::parse_review(c.reply), c.want) << c.reply;
}

TEST(ApplyReview, NotesAndTheWrapUpFlag) {
  using agent::runner::AgentRun;
  // The same flag goes through the first three calls, so the false check after the steer covers
  // the continue too.
  bool wrap = false;
  EXPECT_EQ(AgentRun::apply_review(Review::cont(), 3, wrap), std::nullopt);
  EXPECT_EQ(AgentRun::apply_review(Review::steer("check it"), 7, wrap), "CONTROLLER (after step 7): check it");
  EXPECT_FALSE(wrap);
  EXPECT_EQ(AgentRun::apply_review(Review::stop("looping"), 4, wrap),
            "CONTROLLER (after step 4): The task appears to be stuck — looping. Stop all further tool calls and "
            "provide your best final answer now, summarizing what was accomplished and what remains. Do not take "
            "any more actions.");
  EXPECT_TRUE(wrap);
  // A fresh flag is needed: the stop left the first one true, which would hide a complete verdict
  // that did not set it.
  bool wrap2 = false;
  EXPECT_TRUE(AgentRun::apply_review(Review::complete(), 4, wrap2)->starts_with("GOAL ACHIEVED: "));
  EXPECT_TRUE(wrap2);
}

agent::MemoryStep action(std::string code, std::string obs, size_t step) {
  return agent::ActionStep{"", std::move(code), std::move(obs), "", {}, step, false};
}

TEST_F(RunnerTest, RepeatGuardNudgesThenStopsWithoutCallingTheModel) {
  auto run = make_run();  // no goal: the controller is never asked
  // The caller holds the tracker, the steer count and the stop reason and hands them to each
  // control_step, which is how one step's outcome affects the next.
  agent::loop_control::LoopTracker tracker;
  size_t steers = 0;
  std::optional<std::string> reason;
  auto a = action("print(1)", "1", 0);
  auto b = action("print(2)", "2", 0);
  EXPECT_EQ(run->control_step(a, "x", tracker, steers, reason, 1), Review::cont());
  EXPECT_TRUE(tracker.window.empty());  // step 1 is not recorded
  EXPECT_EQ(run->control_step(a, "x", tracker, steers, reason, 2).kind, Review::Kind::Continue);
  EXPECT_EQ(run->control_step(a, "x", tracker, steers, reason, 3).kind, Review::Kind::Continue);
  // Not counting step 1, this is the third time in a row that the action is seen (steps 2, 3 and
  // 4), which is enough for a nudge.
  auto nudge = run->control_step(a, "x", tracker, steers, reason, 4);
  ASSERT_EQ(nudge.kind, Review::Kind::Steer);
  EXPECT_TRUE(nudge.text.starts_with("You are repeating the same action (\"code:"));
  // A different action clears the nudge: the old one is nudged again, not stopped.
  EXPECT_EQ(run->control_step(b, "x", tracker, steers, reason, 5).kind, Review::Kind::Continue);
  EXPECT_EQ(run->control_step(a, "x", tracker, steers, reason, 6).kind, Review::Kind::Steer);
  // Step 7 repeats the action directly after the nudge of step 6, with nothing different between
  // them, so the guard now stops. The 5 in the text matches steps 2, 3, 4, 6 and 7.
  auto stop = run->control_step(a, "x", tracker, steers, reason, 7);
  ASSERT_EQ(stop.kind, Review::Kind::Stop);
  EXPECT_EQ(stop.text, "the agent repeated the same action 5 times in a row without making progress");
  EXPECT_EQ(reason, stop.text);
  // Nudges from the repeat guard do not add to the controller's steer count.
  EXPECT_EQ(steers, 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(RunnerTest, ControllerReviewAsksTheModelAndStopsAfterTheFourthSteer) {
  // The run starts with a task and one finished action in memory, which the review request must
  // carry as conversation.
  auto run = make_run({agent::TaskStep{"fix the build", {}}, action("run_bash('make')", "error: x", 2)});
  run->set_goal("Make the build pass");
  agent::loop_control::LoopTracker tracker;
  size_t steers = 0;
  std::optional<std::string> reason;
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::text("STEER: read the error first").split(4));
  std::vector<Review> got;
  // The code differs from step to step, print(2) to print(5), so the repeat guard stays quiet and
  // each verdict comes from the model.
  for (size_t step = 2; step < 6; ++step)
    got.push_back(run->control_step(action("print(" + std::to_string(step) + ")", "", step), "ran make", tracker,
                                    steers, reason, step));
  EXPECT_EQ(got[0], Review::steer("read the error first"));
  EXPECT_EQ(got[2], Review::steer("read the error first"));
  // The fourth steer in a row, at step 5, is turned into a stop, although the model's reply was
  // the same as before.
  EXPECT_EQ(got[3], Review::stop("the agent kept drifting off the goal after multiple controller corrections"));
  EXPECT_EQ(reason, got[3].text);

  // The review request: the step conversation with its tools, then the controller prompt.
  auto req = fake.requests()[0].json;
  EXPECT_EQ(req["stream"], true);
  // A review has no stop sequences, unlike a normal step, which sends three.
  EXPECT_FALSE(req.contains("stop"));
  EXPECT_FALSE(req["tools"].empty());
  std::string prompt = req["messages"].back()["content"];
  // The 2 is the step number passed to the first control_step call, not a count of the steps in
  // memory.
  EXPECT_TRUE(prompt.starts_with("You are a task controller keeping an AI agent on track toward a goal.\n\nGOAL: "
                                 "Make the build pass\n\nThe agent has taken 2 steps so far."));
  EXPECT_NE(prompt.find("Its most recent action:\nran make"), std::string::npos);
  EXPECT_EQ(req["messages"][1]["content"], "New task:\nfix the build");

  // A continue verdict resets the count.
  fake.push(FakeReply::text("CONTINUE"));
  EXPECT_EQ(run->control_step(action("print(9)", "", 9), "x", tracker, steers, reason, 9), Review::cont());
  EXPECT_EQ(steers, 0u);
}

TEST_F(RunnerTest, AReviewPastItsTimeLimitIsAContinue) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = context();
  // The clock must be replaced before make_run, so that the run measures its limit on the manual
  // one.
  c.services.clock = clock;
  auto run = make_run(c);
  run->set_goal("goal");
  // The reply stalls before its text arrives. Had COMPLETE been read, the result would differ from
  // the continue expected below.
  fake.push(FakeReply::text("COMPLETE").stall_after(0));
  auto fut = std::async(std::launch::async, [&] { return run->review_step("x", "y", 3); });
  // Time may move only once the request is out; advancing earlier could use up the 19 seconds
  // before the review has begun to count.
  ASSERT_TRUE(fake.wait_for_requests(1));
  clock->advance(19s);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  // At 19 seconds the review was still waiting and at 20 it must end, so the limit lies in that
  // last second. The waits on the future are real time and just give the other thread room to run.
  clock->advance(1s);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), Review::cont());
  // The abandoned request is let go.
  EXPECT_TRUE(fake.wait_idle(3s));
}

TEST_F(RunnerTest, OllamaReviewIsOnePlainPrompt) {
  auto c = context();
  c.config.provider = "ollama";
  auto run = make_run(c);
  run->set_goal("g");
  fake.push(FakeReply::text("STOP: circles"));
  // review_step is called directly, so neither the repeat guard nor the steer count takes part.
  EXPECT_EQ(run->review_step("latest", "recent", 2), Review::stop("circles"));
  auto req = fake.requests()[0];
  EXPECT_EQ(req.path, "/api/chat");
  // A single user message means that the step conversation and a separate system message are not
  // sent to this provider.
  ASSERT_EQ(req.json["messages"].size(), 1u);
  EXPECT_EQ(req.json["messages"][0]["role"], "user");
}

}  // namespace
}  // namespace runner_test
