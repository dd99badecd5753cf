// The run loop's reply outcomes (nudges, pushback, reasoning-only and unreadable replies),
// its retries of failed and stalled steps on a manual clock, and the small rules it applies
// (finished-looking prose, last-step answers, running parts of code, host-call arguments).
#include <fstream>

#include "agent/args.hpp"
#include "agent/harness.hpp"
#include "agent/host/host_functions.hpp"
#include "agent/runner/run_loop.hpp"
#include "agent/streaming/markers.hpp"
#include "loop_fixture.hpp"
#include "tools/tools.hpp"

namespace runner_test {
namespace {

using agent::runner::RunEnding;
using agent::runner::RunResult;
using executor::value::Value;
using testing_support::FakeReply;
using testing_support::FakeToolCall;

// Tests in this suite script the model: replies are queued with fake.push and the run takes them
// in that order, one per step, so the number of replies must match the steps a test expects.
class OutcomeTest : public LoopFixture {
 protected:
  // Collects the controller's messages to the model in memory order. Nudges, pushback, debug
  // evidence and verifier verdicts all reach the memory as NoteStep entries, so their count and
  // order show how the loop reacted.
  static std::vector<std::string> notes(const std::vector<agent::MemoryStep>& mem) {
    std::vector<std::string> out;
    for (auto& e : mem)
      if (auto* n = std::get_if<agent::NoteStep>(&e)) out.push_back(n->text);
    return out;
  }
  // Ends a run through a native tool call with no prose around it. Building the arguments as Json
  // and dumping them keeps quotes and newlines in the answer correctly escaped.
  static FakeReply final_call(std::string answer) {
    return FakeReply::text("").with_tool_call(
        FakeToolCall{"f", "final_answer", Json{{"answer", std::move(answer)}}.dump()});
  }

};

// Compared with a whole note, so it has to match the loop's wording character for character,
// including the dash and the ellipsis.
const char* kPlanNudge =
    "CONTROLLER: You narrated a plan but did NOT execute it. Stop describing what you intend to do — do it NOW by "
    "emitting the actual tool call as a <code> block (e.g. <code>generate_image(prompt=\"…\")</code>), then call "
    "final_answer(...) once the result exists.";

// Prose is enough to end a run as long as no action has been taken: one request, no pushback. The
// reasoning is stored ahead of the answer, and both belong to step 1.
TEST_F(OutcomeTest, PlainAnswerWithoutActionIsAcceptedAtOnce) {
  fake.push(FakeReply::text("Paris is the capital of France.").with_reasoning("Easy one."));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "capital of France?", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->text, "Paris is the capital of France.");
  EXPECT_EQ(r.answer->ending, RunEnding::answer);
  auto parts = stored().parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], "Easy one.");
  EXPECT_EQ(parts[1]["id"], "text-1");
}

TEST_F(OutcomeTest, NarratedPlanIsNudgedOnceThenTheRunActs) {
  // Guards the premise of the test: if the detector stopped matching this sentence, the reply
  // would take another route and the failures below would be misleading.
  ASSERT_TRUE(agent::streaming::prose_looks_like_action_plan("I will call run_bash to list the folder."));
  fake.push(FakeReply::text("I will call run_bash to list the folder."));
  fake.push(final_call("listed"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "list", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->text, "listed");
  auto mem = run->memory_copy();
  EXPECT_EQ(notes(mem), (std::vector<std::string>{kPlanNudge}));
  auto steps = step_requests();
  ASSERT_EQ(steps.size(), 2u);
  // The nudge has to be in the body of the second request, since a note kept only in memory would
  // not reach the model.
  EXPECT_TRUE(body_has(steps[1], "You narrated a plan but did NOT execute it"));
}

// After an action, finished-looking prose might be only a partial answer, so the loop asks again.
// Step 1 runs code, the prose of steps 2, 3 and 4 is pushed back, and the same prose at step 5 is
// accepted, which gives three notes and five requests.
TEST_F(OutcomeTest, ProseAfterActionsIsPushedBackAtMostThreeTimes) {
  fake.push(FakeReply::text("<code>\nprint('work')\n</code>"));
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::text("Here is the result."));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "work", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->text, "Here is the result.");
  auto n = notes(run->memory_copy());
  ASSERT_EQ(n.size(), 3u);
  EXPECT_TRUE(n[0].starts_with("CONTROLLER (after step 2): Your last message looked like a partial answer"));
  EXPECT_TRUE(n[2].starts_with("CONTROLLER (after step 4):"));
  EXPECT_EQ(step_requests().size(), 5u);
}

// This prose has no closing punctuation, so looks_final rejects it and it is neither accepted nor
// pushed back. It is then read as code, which fails, and that error ends the run.
TEST_F(OutcomeTest, UnfinishedProseAfterActionsEndsWithTheReadersError) {
  fake.push(FakeReply::text("<code>\nprint('work')\n</code>"));
  fake.push(FakeReply::text("Still working on it"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "work", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->message.starts_with("Your code snippet is invalid")) << r.error->message;
}

// The tags hold no readable call, so the reply itself yields nothing to run. With reasoning, the
// step is kept as an action with empty code and the run goes on; without it nothing was produced,
// and the run fails.
TEST_F(OutcomeTest, ReasoningOnlyReplyMovesOnAndAnEmptyOneFails) {
  fake.push(FakeReply::text("<tool_call>search</tool_call>").with_reasoning("thinking…"));
  fake.push(final_call("done"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "x", {});
  ASSERT_TRUE(r.ok());
  auto mem = run->memory_copy();
  bool found = false;
  // Every ActionStep overwrites found, so the last one in memory decides the result.
  for (auto& e : mem)
    if (auto* a = std::get_if<agent::ActionStep>(&e)) found = a->reasoning == "thinking…" && a->code.empty();
  EXPECT_TRUE(found);

  fake.push(FakeReply::text("<tool_call>search</tool_call>"));
  auto again = make_run(loop_context(), {});
  auto failed = agent::runner::run_agent(*again, "x", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error->message.starts_with("Your code snippet is invalid"));
}

// The reasoning texts that a step request hands back to the model on its own turns.
std::vector<std::string> echoed_reasoning(const testing_support::RecordedRequest& r) {
  std::vector<std::string> out;
  for (auto& m : r.json["messages"])
    if (m["role"] == "assistant" && m.contains("reasoning_content")) out.push_back(m["reasoning_content"]);
  return out;
}

TEST_F(OutcomeTest, ReasoningOnlyStepIsSeenByTheModelInTheNextRequest) {
  // An empty reply (run as empty code) and a reply with nothing readable in it: either way
  // the model's reasoning was all the step produced.
  for (const char* content : {"", "<tool_call>search</tool_call>"}) {
    // The fake server keeps recording across both passes of the loop, so this count marks where
    // the requests of the current pass begin.
    const size_t before = step_requests().size();
    fake.push(FakeReply::text(content).with_reasoning("The listing comes first; then count the files."));
    fake.push(final_call("3 files"));
    auto run = make_run(loop_context(), {});
    auto r = agent::runner::run_agent(*run, "count the files", {});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.answer->text, "3 files");
    auto all = step_requests();
    std::vector<testing_support::RecordedRequest> steps(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(steps.size(), 2u) << content;
    // The first request must carry no reasoning, which shows that the text found in the second one
    // came from this run's own step.
    EXPECT_EQ(echoed_reasoning(steps[0]), std::vector<std::string>{}) << content;
    EXPECT_EQ(echoed_reasoning(steps[1]), std::vector<std::string>{"The listing comes first; then count the files."})
        << content;
    EXPECT_EQ(notes(run->memory_copy()), std::vector<std::string>{});  // no note: the reasoning itself goes back
  }
}

// With a limit of one step the reply is also the last word. Code and tool calls are stripped from
// it, and what prose remains becomes the answer; when nothing remains, the fixed sentence about
// the step limit is used.
TEST_F(OutcomeTest, LastStepAnswerIsWhatTheModelSaidNeverTheCodeItRan) {
  const std::string maximum =
      "The maximum number of steps for this task was reached. Review the work done above and tell me how you'd like "
      "to continue.";
  // Used both inside tool_call tags and bare after prose, since a call written without tags must
  // not show up in the answer either.
  const std::string json_call = R"({"name": "run_bash", "arguments": {"command": "echo hi"}})";
  struct Case {
    std::string reply;
    std::string answer;
  } cases[] = {
      {"<code>\nprint('a')\n</code>", maximum},
      {"print('a')", maximum},  // the whole reply was the code
      {"```python\nprint('a')\n```", maximum},
      {"<tool_call>" + json_call + "</tool_call>", maximum},
      {"Listed the folder; two files are left.\n<code>\nprint('a')\n</code>", "Listed the folder; two files are left."},
      {"I ran it. " + json_call, "I ran it."},
  };
  for (auto& c : cases) {
    fake.push(FakeReply::text(c.reply));
    auto run = make_run(loop_context(1), {});
    auto r = agent::runner::run_agent(*run, "x", {});
    ASSERT_TRUE(r.ok()) << c.reply;
    EXPECT_EQ(r.answer->text, c.answer) << c.reply;
    EXPECT_EQ(r.answer->ending, RunEnding::step_limit) << c.reply;
    // The saved message has to agree with the returned answer, or a reloaded conversation would
    // show different text.
    EXPECT_EQ(stored().content, c.answer) << c.reply;
  }
}

TEST_F(OutcomeTest, CodeFinalAnswerWithBlankValueFallsBackToProse) {
  // The argument is two spaces, which counts as no answer, so the prose in front of the code block
  // is used instead of ending the run with an empty text.
  fake.push(FakeReply::text("The sum is 4.\n<code>\nfinal_answer(\"  \")\n</code>"));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "x", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->text, "The sum is 4.");
}

TEST_F(OutcomeTest, FailuresThatAreNotTransientEndTheRun) {
  fake.push(FakeReply::text("").stream_error(Json{{"message", "bad things happened"}}, 0));
  auto run = make_run(loop_context(), {});
  auto r = agent::runner::run_agent(*run, "x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message.find("bad things happened"), std::string::npos);
  // A single request proves that the error was not retried.
  EXPECT_EQ(step_requests().size(), 1u);
}

TEST_F(OutcomeTest, TransientFailureIsRetriedAfterAnAnnouncedWait) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = loop_context();
  c.services.clock = clock;
  fake.push(FakeReply::text("partial").stream_error(Json{{"message", "Overloaded"}, {"type", "overloaded_error"}}, 1));
  fake.push(final_call("after retry"));
  auto run = make_run(c, {});
  // The run waits on the manual clock during its backoff, so it needs its own thread while this
  // one moves the time forward.
  auto fut = std::async(std::launch::async, [&] { return agent::runner::run_agent(*run, "x", {}); });
  ASSERT_TRUE(fake.wait_for_requests(2));
  // Waits for the retry part before the clock is driven, which shows that the wait is announced
  // when it starts and not after it is over.
  auto retry = wait_part("retry");
  ASSERT_TRUE(retry);
  auto r = drive(fut, *clock, 1s);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.answer->text, "after retry");
  auto part = retry->properties["part"];
  EXPECT_EQ(part["attempt"], 1);
  // The code is the provider's error type, passed on unchanged.
  EXPECT_EQ(part["code"], "overloaded_error");
  EXPECT_EQ(part["gateway"], false);
  EXPECT_EQ(part["agent"], "build");
  EXPECT_EQ(step_requests().size(), 2u);
}

// The first try and three retries each take one stalling reply, hence four queued replies, four
// requests and three retry parts. Running out of retries is an ending with its own status, not an
// error, so r.ok() holds.
TEST_F(OutcomeTest, MidAnswerStallsAreRetriedThreeTimesThenTheRunEndsAsStalled) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = loop_context();
  c.services.clock = clock;
  const std::string full = "Looking at the files now, one moment please, this takes a while.";
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::text(full).split(10).stall_after(3));
  auto run = make_run(c, {});
  auto fut = std::async(std::launch::async, [&] { return agent::runner::run_agent(*run, "x", {}); });
  ASSERT_TRUE(fake.wait_for_requests(2));
  std::this_thread::sleep_for(300ms);
  auto r = drive(fut, *clock, 5s, 4000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->ending, RunEnding::stalled);
  EXPECT_EQ(*run->ctx.final_status, std::optional<std::string>("stalled"));
  EXPECT_EQ(step_requests().size(), 4u);
  auto retries = parts_of(all_events(), "retry");
  ASSERT_EQ(retries.size(), 3u);
  for (auto& p : retries) {
    // The number stays 1 in all three parts, so it cannot be used to count the stall retries of a
    // run.
    EXPECT_EQ(p["attempt"], 1);
    EXPECT_EQ(p["code"], "stall");
    EXPECT_EQ(p["message"], "Provider paused mid-answer; retrying…");
  }
  // Two endings are accepted: a fixed sentence on its own, or partial text followed by a notice
  // that it was cut short.
  EXPECT_TRUE(r.answer->text == "The response was interrupted before producing a complete answer. Please try again or ask a follow-up question." ||
              r.answer->text.ends_with("[The response was interrupted before finishing. Ask me to continue if you'd like the rest.]"))
      << r.answer->text;
}

TEST_F(OutcomeTest, InterruptDuringARetryWaitEndsTheRun) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = loop_context();
  c.services.clock = clock;
  // Copies the shared pointer, so storing to flag later reaches the same flag that the running
  // agent checks.
  auto flag = c.interrupt;
  fake.push(FakeReply::text("").stream_error(Json{{"message", "Overloaded"}, {"type", "overloaded_error"}}, 0));
  auto run = make_run(c, {});
  auto fut = std::async(std::launch::async, [&] { return agent::runner::run_agent(*run, "x", {}); });
  ASSERT_TRUE(wait_part("retry"));
  // Set only after the retry part has been seen, so the interrupt falls inside the backoff. No
  // second reply is queued, because the run must end without asking the model again.
  flag->store(true);
  auto r = drive(fut, *clock, 250ms, 40);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, "Agent interrupted.");
}

// This rule decides whether prose after an action can be an answer. Sentence-ending marks count,
// including the Arabic question mark and full stop, and so does a mention of a final answer. A
// trailing colon announces something still to come, so it does not, whereas the same kind of
// opening followed by its list does.
TEST(RunLoopRules, FinishedLookingProse) {
  struct Case {
    const char* prose;
    bool final;
  } cases[] = {
      {"Done.", true},          {"Really!", true},       {"Why?", true},
      {"a; b;", true},          {"چرا\u061F", true},     {"تمام\u06D4", true},
      {"see final answer", true}, {"call final_answer", true}, {"Here:\n\n- a\n- b", true},
      {"Still working on it", false}, {"Here is the list:", false}, {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(agent::runner::looks_final(c.prose), c.final) << c.prose;
}

TEST(RunLoopRules, LastStepAnswer) {
  using agent::runner::last_step_answer;
  // Prose is returned with its whitespace intact; trimming is not this function's job.
  EXPECT_EQ(last_step_answer("  Summary here.\n", std::nullopt), "  Summary here.\n");
  EXPECT_EQ(last_step_answer("<tool_call>{}</tool_call>  ", std::nullopt),
            "The maximum number of steps for this task was reached. Review the work done above and tell me how you'd "
            "like to continue.");
  // The second argument is the reason for a stall. When it is given, it is worked into the
  // sentence in place of the one about the step limit.
  EXPECT_EQ(last_step_answer("", std::string("no progress toward the goal")),
            "The task stalled before producing a final answer: no progress toward the goal. Here is a summary of the "
            "work done so far. Send a follow-up message to redirect me.");
  std::string code(1000, 'x');
  auto s = agent::runner::code_step_summary(code, std::string(400, 'o'));
  // The code is cut from 1000 to 300 characters and marked with an ellipsis, while 400 characters
  // of output pass whole.
  EXPECT_EQ(s, "Code action: " + std::string(300, 'x') + "…\nObservation: " + std::string(400, 'o'));
}

// Running parts are a preview made from the text of the code before it has run. Only calls in a
// recognizable form with a literal argument produce one, so a missing part does not mean that the
// tool is not called.
TEST(RunLoopRules, RunningPartsOfCode) {
  auto ids = [](std::string_view code) {
    std::vector<std::string> out;
    for (auto& p : agent::parts::running_parts_for_code(code, "build")) out.push_back(p["id"]);
    return out;
  };
  // The code contains a backslash and an n, not a real newline, and this trailing escape is
  // removed from the command shown.
  auto parts = agent::parts::running_parts_for_code("run_bash(command='ls -la\\n')", "build");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["input"]["command"], "ls -la");
  EXPECT_EQ(parts[0]["agent"], "build");
  // One part per tool, in a fixed order and not that of the code: write_file comes first although
  // edit_file is called before it, and the second write_file adds nothing.
  EXPECT_EQ(ids("edit_file('b.txt', 'x', 'y')\nwrite_file('a.txt', 'z')\nwrite_file('c.txt', 'z')"),
            (std::vector<std::string>{"running-write-file-a.txt", "running-edit-file-b.txt"}));
  EXPECT_EQ(ids("fs(operation='append', path='log')"), (std::vector<std::string>{"running-fs-log"}));
  // The same call as above with its keywords swapped gives no part, so operation has to come
  // before path. A keyword path for write_file and a blank path are skipped too.
  EXPECT_EQ(ids("fs(path='log', operation='append')"), std::vector<std::string>{});
  EXPECT_EQ(ids("write_file(path='a.txt', content='z')"), std::vector<std::string>{});
  EXPECT_EQ(ids("write_file('   ', 'z')"), std::vector<std::string>{});
  auto long_cmd = agent::parts::running_parts_for_code("run_bash(\"" + std::string(300, 'a') + "\")", "b");
  // The 300-character command is shortened to 200 for display.
  EXPECT_EQ(long_cmd[0]["input"]["command"].get<std::string>().size(), 200u);
}

TEST(RunLoopRules, HostCallArguments) {
  using agent::host::host_call_args;
  // read_file takes its path from the slot first, edit_file from the keyword first.
  EXPECT_EQ(host_call_args("read_file", {Value::str("a")}, {{"path", Value::str("b")}}).value()["path"], "a");
  EXPECT_EQ(host_call_args("edit_file", {Value::str("a"), Value::str("o"), Value::str("n")}, {{"path", Value::str("b")}})
                .value()["path"],
            "b");
  // The operation is lowered to "copy" first and then decides what the remaining slots mean, here
  // source and destination.
  EXPECT_EQ(host_call_args("fs", {Value::str("COPY"), Value::str("x"), Value::str("y")}, {}).value(),
            (Json{{"operation", "copy"}, {"src", "x"}, {"dst", "y"}}));
  // The timeout stays a number in the JSON and does not turn into text.
  EXPECT_EQ(host_call_args("run_bash", {Value::str("ls")}, {{"timeout", Value::integer(5)}}).value(),
            (Json{{"command", "ls"}, {"timeout", 5}}));
}

// Failures come back as error results with exact wording, since running code gets to see them. An
// unknown name, a missing required argument and a stopped run each have their own message.
TEST(RunLoopRules, HostFunctionRefusesAfterStopAndNamesMissingTools) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  agent::host::HostContext hc;
  hc.interrupt = flag;
  hc.tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  auto host = agent::host::make_host_function(hc);
  auto unknown = host("frobnicate", {}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown tool: frobnicate");
  auto missing = host("fs", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "fs requires 'operation' — one of stat,measure,glob,search,mkdir,delete,append,copy,move");
  auto enc = host("codec", {Value::str("base64_encode"), Value::str("hi!")}, {});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc.value().as_str(), "aGkh");
  // The host function was made before the flag changed, so it has to check the shared flag on
  // every call. time_now needs no arguments, which leaves the stop as the only reason to refuse.
  flag->store(true);
  auto stopped = host("time_now", {}, {});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "Agent interrupted.");
}

// Code actions reach plugin tools through the run's plugin hook with the run's guard and
// policy, the arguments read as a tool-server call reads them.
TEST(RunLoopRules, HostFunctionSendsPluginToolsThroughTheRunsHook) {
  // The lister is process-wide state that tells the host which names are plugin tools, here
  // "forecast" of "weather". It has to be cleared before the test ends, or later tests would see
  // this tool.
  agent::args::set_plugin_tool_lister(
      [] { return std::vector<std::pair<std::string, std::string>>{{"weather", "forecast"}}; });
  agent::host::HostContext hc;
  hc.tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  auto without = agent::host::make_host_function(hc)("forecast", {}, {});
  // A declared tool with no hook gives a successful result whose text describes the problem,
  // unlike an unknown name, which is a failed call.
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without.value().as_str(),
            "Error: the plugin tool forecast cannot run: no plugin manager serves this run.");

  auto guard = std::make_shared<const guard::Guard>(guard::Guard());
  hc.guard = guard;
  hc.policy = guard::Policy::Confirm;
  std::vector<std::tuple<std::string, core::json::Json, bool, guard::Policy>> seen;
  hc.plugin_call_tool = [&](const std::string& name, const core::json::Json& args,
                            std::shared_ptr<const guard::Guard> g, guard::Policy policy) {
    // Comparing the pointers shows that the hook receives the run's own guard and not a copy of
    // it.
    seen.emplace_back(name, args, g == guard, policy);
    return std::string("sunny");
  };
  // Made only after the hook, guard and policy are set on hc, so the calls below go through them.
  auto host = agent::host::make_host_function(hc);
  auto kw = host("forecast", {}, {{"city", Value::str("Tabriz")}});
  ASSERT_TRUE(kw.ok()) << kw.error().message;
  EXPECT_EQ(kw.value().as_str(), "sunny");
  ASSERT_TRUE(host("forecast", {}, {}).ok());
  agent::args::set_plugin_tool_lister(nullptr);
  EXPECT_FALSE(host("forecast", {}, {}).ok());  // no plugin declares it any more
  // Two entries for three calls: the one made after the lister was cleared was refused before it
  // reached the hook.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<0>(seen[0]), "forecast");
  EXPECT_EQ(std::get<1>(seen[0]), core::json::Json({{"city", "Tabriz"}}));
  EXPECT_TRUE(std::get<2>(seen[0]));
  EXPECT_EQ(std::get<3>(seen[0]), guard::Policy::Confirm);
  // A call without arguments passes an empty object and not null, so a plugin can look up keys
  // straight away.
  EXPECT_EQ(std::get<1>(seen[1]), core::json::Json::object());
}

}  // namespace
}  // namespace runner_test

namespace runner_test {
namespace {

// A debug engine that fails the first verification and passes the second.
class ScriptedBackend : public agent::harness::DebugBackend {
 public:
  explicit ScriptedBackend(std::filesystem::path store) : store_(std::move(store)) {}
  // Ignores the workspace and returns the test's own directory, so the episode file lands where
  // the test can read it back.
  std::filesystem::path store_dir(const std::filesystem::path&) override { return store_; }
  std::optional<Json> detect_toolchain(const std::filesystem::path&) override { return Json{{"kind", "test"}}; }
  Verdict verify_fix(const std::filesystem::path&, const Json&, const std::filesystem::path&,
                     std::stop_token) override {
    // Counted before the verdict is chosen, so the first call sees 1 and fails, and each later
    // call passes.
    ++calls;
    return calls == 1 ? Verdict{false, false, "VERIFY: FAIL — 0 fixed, 0 regressed, 1 new failures"}
                      : Verdict{true, true, "VERIFY: PASS — 1 fixed, 0 regressed, 0 new failures"};
  }
  Revert revert(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  int calls = 0;

 private:
  std::filesystem::path store_;
};

// Follows a debug run from start to end: the baseline failures go into memory as the first note,
// the first final answer is rejected by the verifier and becomes the second note, and the second
// answer passes and carries the verdict line.
TEST_F(OutcomeTest, DebugRunShowsItsEvidenceAndVerifiesFinalAnswers) {
  auto backend = std::make_shared<ScriptedBackend>(dir() / "debug-store");
  agent::harness::set_debug_backend(backend);
  agent::runner::set_baseline_capture([](const std::filesystem::path&, const Json&, const std::filesystem::path&,
                                         std::stop_token) {
    // One failing test with its listing; the listing must appear word for word in the first note
    // below.
    return agent::runner::BaselineEvidence{1, "1. test_add fails"};
  });
  auto c = loop_context();
  c.config.debug_agent = true;
  fake.push(final_call("fixed"));
  fake.push(final_call("fixed for real"));
  auto run = make_run(c, {});
  auto r = agent::runner::run_agent(*run, "fix the tests", {});
  // The backend and the capture are global, so they are cleared before the first ASSERT. A failed
  // ASSERT returns from the test at once and would otherwise leave them installed for the tests
  // that follow.
  agent::harness::set_debug_backend(nullptr);
  agent::runner::set_baseline_capture(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.answer->text, "fixed for real\n\n[VERIFIED — VERIFY: PASS — 1 fixed, 0 regressed, 0 new failures]");
  EXPECT_EQ(backend->calls, 2);
  auto n = notes(run->memory_copy());
  ASSERT_EQ(n.size(), 2u);
  EXPECT_TRUE(n[0].starts_with("DEBUG MODE — evidence captured at run start (find-first discipline):\n1. test_add fails"));
  EXPECT_TRUE(n[1].starts_with("VERIFIER (attempt 1/3):"));
  auto evidence = parts_of(all_events(), "reasoning");
  ASSERT_FALSE(evidence.empty());
  EXPECT_TRUE(evidence[0]["id"].get<std::string>().starts_with("reasoning-debug-"));
  // The rejected step stored nothing; the accepted answer is step 2's text part.
  auto msg = stored();
  EXPECT_EQ(msg.content, r.answer->text);
  EXPECT_EQ(msg.parts.back()["id"], "text-2");
  // One episode for the run, written when the answer was accepted.
  std::ifstream episodes(dir() / "debug-store" / "episodes.jsonl");
  std::string line;
  // If the file was never written, the stream does not open, the count stays 0 and the check below
  // fails.
  size_t lines = 0;
  while (std::getline(episodes, line)) ++lines;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace runner_test

namespace runner_test {
namespace {

// Answers at once so that the run never waits for a user. The reply is the same for every
// question, even when "blue" and "green" are not among the options.
class AnsweringQuestions : public questions::QuestionService {
 public:
  core::Result<questions::Answer> ask(const std::shared_ptr<app_state::AppState>&, const std::string&, const std::string&,
                                      const std::string& question, const std::vector<std::string>& options,
                                      const std::string&) override {
    asked.push_back(question);
    // Keeps only the options of the latest question, whereas asked collects all of them.
    offered = options;
    return questions::Answer{"question-1", {"blue", "green"}};
  }
  std::vector<std::string> asked;
  std::vector<std::string> offered;
};

// Questions can come from native tool calls or from running code, and both paths must tell the
// model to carry on. Without the note, an answered question could be taken as the end of the task.
TEST_F(OutcomeTest, AnsweredQuestionsAddTheCarryOnNoteOnBothPaths) {
  const std::string note =
      "The user answered your question. Incorporate their response and CONTINUE the task — do not stop, do not "
      "summarize, and do not give a final answer yet. Keep working until the goal is fully achieved.";
  auto qs = std::make_shared<AnsweringQuestions>();
  auto c = loop_context();
  // Installed before make_run, so the run's ask_user calls reach this service from the first step.
  c.tools->questions = qs;
  // Two questions in one reply check that the note is added once per step and not once per
  // question; the second also leaves out its options.
  fake.push(FakeReply::text("")
                .with_tool_call({"q1", "ask_user", R"({"question":"Colour?","options":["blue","green"]})"})
                .with_tool_call({"q2", "ask_user", R"({"question":"Again?"})"}));
  fake.push(FakeReply::text("<code>\npick = ask_user(\"Which one?\", [\"x\", \"y\"])\nprint(pick)\n</code>"));
  fake.push(final_call("thanks"));
  auto run = make_run(c, {});
  auto r = agent::runner::run_agent(*run, "choose", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qs->asked, (std::vector<std::string>{"Colour?", "Again?", "Which one?"}));
  EXPECT_EQ(qs->offered, (std::vector<std::string>{"x", "y"}));
  auto mem = run->memory_copy();
  // Native step: the calls' entry, then one note for the two answered questions; the code
  // step: its action, then the note.
  size_t notes_seen = 0;
  // Starts at 1 because each note is checked against the entry before it. A note has to follow the
  // step that asked, or the model would read the instruction ahead of the answer.
  for (size_t i = 1; i < mem.size(); ++i)
    if (auto* n = std::get_if<agent::NoteStep>(&mem[i]); n && n->text == note) {
      ++notes_seen;
      EXPECT_TRUE(std::holds_alternative<agent::ToolCallsStep>(mem[i - 1]) ||
                  std::holds_alternative<agent::ActionStep>(mem[i - 1]));
    }
  EXPECT_EQ(notes_seen, 2u);
  const agent::ToolCallsStep* tc = nullptr;
  // Ends on the last ToolCallsStep, so the result checked below also relies on the closing
  // final_answer call adding no such entry.
  for (auto& e : mem)
    if (auto* t = std::get_if<agent::ToolCallsStep>(&e)) tc = t;
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->results[0], "User has answered your question \"Colour?\" with: blue, green");
  // ask_user shows no running part and no tool part of its own.
  for (auto& p : parts_of(all_events(), "tool")) EXPECT_NE(p["name"], "ask_user");
}

}  // namespace
}  // namespace runner_test
