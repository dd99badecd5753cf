// End-to-end agent runs against the scripted loopback provider: real tools (real bash, real
// files), the real interpreter, the stores and the event bus of a temporary data directory.
#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/types.h>
#include <unistd.h>

#include "agent/runner/run_loop.hpp"
#include "loop_fixture.hpp"
#include "tools/tools.hpp"

namespace runner_test {
namespace {

using agent::runner::RunEnding;
using agent::runner::RunResult;
using testing_support::FakeReply;
using testing_support::FakeToolCall;

// Each test queues the provider's replies first, then builds a run and drives it to its end in one
// blocking call. What the run did is read afterwards from the returned result, the stored message,
// the step memory, the recorded requests and the events. Replies are consumed in the order they
// were pushed, one per step, so the pushes of a test read as the script of its run.
class RunLoopTest : public LoopFixture {
 protected:
  // The run is taken by reference and stays with the caller, so its memory, goal and final status
  // can still be checked after the loop has ended.
  RunResult run_task(agent::runner::AgentRun& run, const std::string& task = "do it") {
    return agent::runner::run_agent(run, task, {});
  }

  // `args` is the raw JSON text of the arguments, as a provider sends it. The default id is enough
  // while a reply holds a single call; a test with several calls in one reply gives its own ids.
  static FakeReply tool_call(std::string name, std::string args, std::string id = "c1") {
    return FakeReply::text("").with_tool_call(FakeToolCall{std::move(id), std::move(name), std::move(args)});
  }

  std::string read(const std::filesystem::path& p) { return testing_support::read_file(p); }
};

TEST_F(RunLoopTest, FinalAnswerByNativeToolCallIsStoredAndReturned) {
  fake.push(tool_call("final_answer", R"({"answer":"The answer is 42.","status":"done"})"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  // The streamed message is evaluated only when the assertion fails, which is the case where there
  // is an error to dereference. The assertion also guards the reads of `r.answer` below.
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.answer->text, "The answer is 42.");
  EXPECT_EQ(r.answer->ending, RunEnding::answer);
  // The status is the one given in the call's arguments, not a name for the ending. Comparing with
  // an optional makes an unset status a plain mismatch.
  EXPECT_EQ(*run->ctx.final_status, std::optional<std::string>("done"));
  auto msg = stored();
  EXPECT_EQ(msg.content, "The answer is 42.");
  // The answer is the last stored part, and its id carries the step number: 1 here, while an
  // answer stored in step 3 gets "text-3".
  EXPECT_EQ(msg.parts.back()["id"], "text-1");
  // The goal went to the run and to the session's entry of the application state.
  EXPECT_EQ(run->goal(), "Answer the user.");
  EXPECT_EQ(app->session_goals.get().at(sid), "Answer the user.");
}

TEST_F(RunLoopTest, FinalAnswerByMarkerInReasoningAndInProse) {
  {
    // The marker in the reasoning wins over the reply's own text. What stands before the marker is
    // kept as the reasoning part, without the marker and the trailing space.
    fake.push(FakeReply::text("ignored").with_reasoning("Thinking it over. final_answer(\"Paris\")"));
    auto run = make_run(loop_context(), {});
    auto r = run_task(*run);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.answer->text, "Paris");
    auto parts = stored().parts;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["type"], "reasoning");
    EXPECT_EQ(parts[0]["text"], "Thinking it over.");
  }
  {
    // Prose that is no code, with the answer after the marker.
    fake.push(FakeReply::text("All set. final_answer(\"Done.\")"));
    auto run = make_run(loop_context(), {});
    auto r = run_task(*run);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.answer->text, "Done.");
    EXPECT_EQ(r.answer->ending, RunEnding::answer);
  }
}

TEST_F(RunLoopTest, FinalAnswerFromCode) {
  // The answer exists only once the code has been interpreted: x becomes 42, and the concatenation
  // gives "result 42".
  fake.push(FakeReply::text("Thought: done.\n<code>\nx = 6 * 7\nfinal_answer(\"result \" + str(x))\n</code>"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.answer->text, "result 42");
  EXPECT_EQ(r.answer->ending, RunEnding::answer);
  EXPECT_EQ(stored().content, "result 42");
  auto mem = run->memory_copy();
  // `action` points into the local copy `mem`, so the copy has to outlive it.
  auto* action = std::get_if<agent::ActionStep>(&mem.back());
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(action->is_final_answer);
}

TEST_F(RunLoopTest, CodeActionRunsRealBashAndFeedsItsOutputBack) {
  // The command leaves two traces: its output, which the code prints and the next request must
  // carry, and a file, which shows that a shell really ran in the work directory.
  fake.push(FakeReply::text("Thought: look.\n<code>\nout = run_bash(\"echo hi-from-bash; echo made > made.txt\")\nprint(out)\n</code>"));
  fake.push(tool_call("final_answer", R"({"answer":"ok"})"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.answer->text, "ok");
  EXPECT_EQ(read(work / "made.txt"), "made\n");
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 2u);
  // The second request carries the observation of the first step's code.
  EXPECT_TRUE(body_has(steps[1], "Observation:")) << steps[1].body;
  EXPECT_TRUE(body_has(steps[1], "hi-from-bash"));
  // The command was announced live while it ran.
  auto running = parts_of(all_events(), "tool");
  bool announced = false;
  for (auto& p : running)
    if (p["id"] == "running-run-bash" && p["input"]["command"] == "echo hi-from-bash; echo made > made.txt") announced = true;
  EXPECT_TRUE(announced);
}

TEST_F(RunLoopTest, NativeToolCallsRunInTheModelsOrder) {
  // The calls are chosen so that their order shows. Two appends to one file give "one" and "two"
  // only when run in sequence, and the read sees both lines only if it runs after them. The last
  // call names a tool that does not exist.
  FakeReply calls = FakeReply::text("Writing the log.");
  calls.with_tool_call({"a", "run_bash", R"({"command":"echo one >> log.txt"})"})
      .with_tool_call({"b", "run_bash", R"({"command":"echo two >> log.txt"})"})
      .with_tool_call({"c", "read_file", R"({"path":"log.txt"})"})
      .with_tool_call({"d", "frobnicate", R"({"operation":"open"})"});
  fake.push(calls);
  fake.push(tool_call("final_answer", R"({"answer":"logged"})"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(read(work / "log.txt"), "one\ntwo\n");
  auto mem = run->memory_copy();
  // There is no break in the loop, so the last matching step wins. The size check of 4 then
  // confirms that it is the step with the four calls.
  const agent::ToolCallsStep* tc = nullptr;
  for (auto& e : mem)
    if (auto* t = std::get_if<agent::ToolCallsStep>(&e)) tc = t;
  ASSERT_NE(tc, nullptr);
  ASSERT_EQ(tc->results.size(), 4u);
  EXPECT_NE(tc->results[2].find("one"), std::string::npos);
  EXPECT_NE(tc->results[2].find("two"), std::string::npos);
  // An unknown tool yields a result text instead of ending the run, so there is still one result
  // per call.
  EXPECT_EQ(tc->results[3], "Unknown tool: frobnicate");
  // Stored tool parts keep the call order and ids.
  std::vector<std::string> ids;
  for (auto& p : stored().parts)
    if (p["type"] == "tool") ids.push_back(p["id"]);
  // These ids are built from the step number and the call's zero-based position, so the first call
  // of step 1 is "tool-1-0". They are independent of the provider's ids "a" to "d".
  EXPECT_EQ(ids, (std::vector<std::string>{"tool-1-0", "tool-1-1", "tool-1-2", "tool-1-3"}));
  // The next request answers each call by its id, in order.
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 2u);
  auto& msgs = steps[1].json["messages"];
  std::vector<std::string> answered;
  for (auto& m : msgs)
    if (m["role"] == "tool") answered.push_back(m["tool_call_id"]);
  // The chat protocol expects a tool message for each call id of the preceding assistant message,
  // so the unknown tool's call "d" has to be answered too.
  EXPECT_EQ(answered, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(RunLoopTest, MalformedStepIsRecoveredAsCode) {
  // The reply has neither a code block nor a native call, only a JSON object inside prose. Two
  // step requests below show that it was taken as an action and not as the final answer.
  fake.push(FakeReply::text("I will run it now. {\"name\": \"run_bash\", \"arguments\": {\"command\": \"echo recovered-run\"}}"));
  fake.push(tool_call("final_answer", R"({"answer":"fine"})"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok()) << r.error->message;
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(body_has(steps[1], "recovered-run"));
  // The prose around the JSON object is stored as the step's text, in front of its parts.
  auto parts = stored().parts;
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0]["id"], "text-1");
  EXPECT_EQ(parts[0]["text"], "I will run it now.");
}

TEST_F(RunLoopTest, StepLimitEndsTheRunAndSaysSo) {
  {
    // With a limit of 0 the run ends before any model call, so no reply is queued.
    auto run = make_run(loop_context(0), {});
    auto r = run_task(*run);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.answer->text,
              "The task hit its step limit before producing a final answer. Please send a follow-up message to "
              "continue.");
    EXPECT_EQ(r.answer->ending, RunEnding::step_limit);
    EXPECT_EQ(*run->ctx.final_status, std::optional<std::string>("step_limit"));
    EXPECT_EQ(step_requests().size(), 0u);
  }
  {
    // Two steps of code without an answer: the second is the last; its narration is the
    // forced answer, marked as a step-limit ending.
    fake.push(FakeReply::text("<code>\nprint(1)\n</code>"));
    // The last step carries a tool call and empty text, so the model supplies no wording for the
    // answer and the fixed text below is used.
    fake.push(tool_call("run_bash", R"({"command":"echo again"})"));
    auto run = make_run(loop_context(2), {});
    auto r = run_task(*run);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.answer->text,
              "The maximum number of steps for this task was reached. Review the work done above and tell me how "
              "you'd like to continue.");
    EXPECT_EQ(r.answer->ending, RunEnding::step_limit);
    auto steps = step_requests();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(body_has(steps[1], "CRITICAL - MAXIMUM STEPS REACHED"));
    // The warning belongs to the last permitted step alone; with a limit of 2 the first request
    // must not have it.
    EXPECT_FALSE(body_has(steps[0], "CRITICAL - MAXIMUM STEPS REACHED"));
  }
}

TEST_F(RunLoopTest, ControllerStopWrapsUpAndTheEndingSaysSo) {
  // The words after "STOP: " are the reason, which reappears in the wrap-up request and in the
  // final answer.
  set_review_answer("STOP: going in circles");
  // The three actions differ on purpose: identical ones would bring in the repeat guard, and the
  // stop is meant to come from the review.
  fake.push(FakeReply::text("<code>\nprint('a')\n</code>"));
  fake.push(FakeReply::text("<code>\nprint('b')\n</code>"));
  fake.push(FakeReply::text("<code>\nprint('c')\n</code>"));  // the wrap-up step, still code
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->ending, RunEnding::wrap_up);
  EXPECT_EQ(*run->ctx.final_status, std::optional<std::string>("wrap_up"));
  EXPECT_EQ(reviews(), 1);  // step 1 is never reviewed; step 2's stop wraps up
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(body_has(steps[2], "WRAP UP NOW"));
  EXPECT_TRUE(body_has(steps[2], "The task appears to be stuck — going in circles."));
  // The wrap-up step gave only code: the answer says the task stalled, with the stop reason.
  const std::string stalled =
      "The task stalled before producing a final answer: going in circles. Here is a summary of the work done so far. "
      "Send a follow-up message to redirect me.";
  EXPECT_EQ(r.answer->text, stalled);
  auto msg = stored();
  EXPECT_EQ(msg.content, stalled);
  EXPECT_EQ(msg.parts.back()["id"], "text-3");
  EXPECT_EQ(msg.parts.back()["text"], stalled);
}

TEST_F(RunLoopTest, PassingTheStepLimitStoresAndAnnouncesItsText) {
  // This is the text of the zero-step run above, not the one given when the last step itself is
  // turned into the answer.
  const std::string limit =
      "The task hit its step limit before producing a final answer. Please send a follow-up message to continue.";
  fake.push(FakeReply::text("<code>\nprint('a')\n</code>"));
  fake.push(FakeReply::text("<code>\nprint('b')\n</code>"));
  // The last step only reasons, so the loop moves past the limit.
  fake.push(FakeReply::text("<tool_call>search</tool_call>").with_reasoning("Still weighing the options."));
  auto run = make_run(loop_context(3), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.answer->text, limit);
  EXPECT_EQ(r.answer->ending, RunEnding::step_limit);
  // Three requests for a limit of 3: the limit text costs no further model call.
  EXPECT_EQ(step_requests().size(), 3u);
  auto msg = stored();
  EXPECT_EQ(msg.content, limit);
  EXPECT_EQ(msg.parts.back()["type"], "text");
  EXPECT_EQ(msg.parts.back()["text"], limit);
  // The same events as any final text: its part and the message's new content.
  auto evs = all_events();
  auto texts = parts_of(evs, "text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back()["text"], limit);
  EXPECT_EQ(texts.back()["agent"], "build");
  bool updated = false;
  for (auto& e : evs)
    if (e.type == "message.updated" && e.properties.value("content", "") == limit) updated = true;
  EXPECT_TRUE(updated);
}

TEST_F(RunLoopTest, StopDuringLongCodeActionEndsItAndLeavesNoProcess) {
  // `$!` is the background child's pid and `$$` the shell's own. The `wait` keeps the shell alive,
  // so there is a running command to stop, and 30 seconds is far beyond the waits below, so an
  // early end can only come from the stop.
  fake.push(FakeReply::text(
      "<code>\nrun_bash(\"sleep 30 & echo $! > child.pid; echo $$ > shell.pid; wait\")\nwrite_file(\"after.txt\", "
      "\"too late\")\n</code>"));
  auto c = loop_context();
  // The flag shares its target with the context handed to the run, which lets this thread stop the
  // loop.
  auto flag = c.interrupt;
  auto run = make_run(c, {});
  // The run blocks, so it gets its own thread. A future from std::async waits in its destructor,
  // and `fut` is declared after `run`; a failed assertion therefore still joins the thread before
  // the captured run is destroyed.
  auto fut = std::async(std::launch::async, [&] { return run_task(*run); });
  // Wait until the command runs, then stop.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The shell's redirection creates a file before echo writes to it, so existence is not enough:
  // an empty file would make std::stoi throw later.
  while (std::chrono::steady_clock::now() < deadline &&
         !(std::filesystem::exists(work / "child.pid") && std::filesystem::exists(work / "shell.pid") &&
           !read(work / "child.pid").empty() && !read(work / "shell.pid").empty()))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(work / "child.pid"));
  auto stopped_at = std::chrono::steady_clock::now();
  flag->store(true);
  // Five seconds bounds a hanging run; the tighter limit of one second is checked separately on
  // the measured time.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - stopped_at;
  auto r = fut.get();
  EXPECT_LT(took, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Agent interrupted.");
  // Both the shell and its background child are gone (or only left for the reaper).
  for (auto name : {"child.pid", "shell.pid"}) {
    pid_t pid = std::stoi(read(work / name));
    // Signal 0 sends nothing and only tests whether the pid exists. It also succeeds for a zombie,
    // hence the look at the process state below.
    bool alive = ::kill(pid, 0) == 0;
    if (alive) {
      std::string stat = read(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
      // The state letter follows the command name, which is in parentheses and may contain some
      // itself, so the last one is searched. In "123 (sleep) Z 1" it is at index 10 and the state
      // at 12. Empty text finds no parenthesis and counts as not alive.
      auto close = stat.rfind(')');
      alive = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }
    EXPECT_FALSE(alive) << name;
  }
  // What the code would have done after the stop did not happen.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(work / "after.txt"));
  // The step was recorded with the interrupted observation.
  auto mem = run->memory_copy();
  auto* action = std::get_if<agent::ActionStep>(&mem.back());
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->observation, "Execution error: Agent interrupted.");
}

TEST_F(RunLoopTest, StopDuringNativeToolCallLeavesNoProcess) {
  FakeReply calls = FakeReply::text("");
  // The first call is stopped while it runs and the second is still waiting in the same reply; its
  // file must not appear.
  calls.with_tool_call({"a", "run_bash", R"({"command":"sleep 30 & echo $! > child.pid; wait"})"})
      .with_tool_call({"b", "run_bash", R"({"command":"echo later > later.txt"})"});
  fake.push(calls);
  auto c = loop_context();
  auto flag = c.interrupt;
  auto run = make_run(c, {});
  auto fut = std::async(std::launch::async, [&] { return run_task(*run); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(std::filesystem::exists(work / "child.pid") && !read(work / "child.pid").empty()))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(work / "child.pid"));
  flag->store(true);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Agent interrupted.");
  pid_t pid = std::stoi(read(work / "child.pid"));
  bool alive = ::kill(pid, 0) == 0;
  if (alive) {
    std::string stat = read(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    alive = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }
  EXPECT_FALSE(alive);
  EXPECT_FALSE(std::filesystem::exists(work / "later.txt"));
  auto mem = run->memory_copy();
  const agent::ToolCallsStep* tc = nullptr;
  for (auto& e : mem)
    if (auto* t = std::get_if<agent::ToolCallsStep>(&e)) tc = t;
  ASSERT_NE(tc, nullptr);
  // The interrupted call and the one not yet started get the same text, so results still match
  // calls one to one.
  EXPECT_EQ(tc->results, (std::vector<std::string>{"Agent interrupted.", "Agent interrupted."}));
}

TEST_F(RunLoopTest, InterruptBeforeTheRunEndsItAfterTheSetUp) {
  auto c = loop_context();
  // The flag is already set when the run starts, so the loop has to notice it before its first
  // step request.
  c.interrupt->store(true);
  auto run = make_run(c, {});
  auto r = run_task(*run);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Agent interrupted.");
  EXPECT_EQ(step_requests().size(), 0u);
  EXPECT_EQ(run->goal(), "Answer the user.");  // the set-up ran
}

TEST_F(RunLoopTest, RepeatedActionIsWarnedThenStoppedAndWrappedUp) {
  // Six equal replies cover the whole course: the warning after step 4, the stop after step 5 and
  // the wrap-up as step 6. Five equal steps count as 4 repeats, since the first one repeats
  // nothing.
  for (int i = 0; i < 6; ++i) fake.push(FakeReply::text("<code>\nprint('same')\n</code>"));
  auto run = make_run(loop_context(), {});
  auto r = run_task(*run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->ending, RunEnding::wrap_up);
  std::vector<std::string> notes;
  for (auto& e : run->memory_copy())
    if (auto* n = std::get_if<agent::NoteStep>(&e)) notes.push_back(n->text);
  ASSERT_EQ(notes.size(), 2u);
  // Only the fixed beginning is compared, because the note goes on after the parenthesis.
  EXPECT_TRUE(notes[0].starts_with("CONTROLLER (after step 4): You are repeating the same action (")) << notes[0];
  EXPECT_TRUE(notes[1].starts_with(
      "CONTROLLER (after step 5): The task appears to be stuck — the agent repeated the same action 4 times in a row "
      "without making progress."))
      << notes[1];
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_TRUE(body_has(steps[5], "WRAP UP NOW"));
  EXPECT_EQ(reviews(), 2);  // steps 2 and 3; the repeat guard decides steps 4 and 5
}

}  // namespace
}  // namespace runner_test
