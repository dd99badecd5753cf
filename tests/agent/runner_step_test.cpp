// One step against the loopback fake provider: the exact request, the live parts, the step
// result, the effort ladder, waited retries and the stall watchdog on a manual clock, and a
// stop that lands while the reply is still streaming.
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

using agent::StepOutcome;
using testing_support::FakeReply;

std::vector<std::string> roles(const Json& messages) {
  std::vector<std::string> out;
  for (auto& m : messages) out.push_back(m["role"]);
  return out;
}

TEST_F(RunnerTest, StepSendsTheExactRequestAndStreamsLiveParts) {
  auto c = context();
  c.config.reasoning = true;  // thinking on, support not known yet: the call probes it
  c.config.thinking_unknown = true;
  std::string provider_id = add_provider(c);
  auto run = make_run(c);
  fake.push(FakeReply::text("Let me write it.\n<code>\nwrite_file(\"notes/a.txt\", \"hi\")\n")
                .with_reasoning("Thinking about files.")
                .with_usage({.input = 120, .output = 30})
                .split(7));

  auto outcome = run->generate_step(2, false, /*wrap_up=*/true);

  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Completed) << outcome.failure.message;
  ASSERT_EQ(fake.request_count(), 1u);
  const Json body = fake.requests()[0].json;
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stop"], Json::parse(R"(["Observation:","Calling tools:","</code>"])"));
  EXPECT_EQ(body["reasoning_effort"], "high");  // first rung of the effort ladder
  // System message, the task, the context message with both calendars, then the wrap-up.
  EXPECT_EQ(roles(body["messages"]), (std::vector<std::string>{"system", "user", "user", "assistant"}));
  EXPECT_EQ(body["messages"][1]["content"], "New task:\ndo it");
  std::string context_msg = body["messages"][2]["content"];
  EXPECT_NE(context_msg.find("CURRENT DATE AND TIME (authoritative"), std::string::npos);
  EXPECT_NE(context_msg.find("  Gregorian: "), std::string::npos);
  EXPECT_NE(context_msg.find("Jalali"), std::string::npos);
  EXPECT_EQ(body["messages"][3]["content"], agent::runner::kWrapUpPrompt);
  ASSERT_TRUE(body["tools"].is_array());
  EXPECT_FALSE(body["tools"].empty());  // the same tools also for a wrap-up step
  bool has_write_file = false;
  for (auto& t : body["tools"]) has_write_file |= t["function"]["name"] == "write_file";
  EXPECT_TRUE(has_write_file);

  // The step result: the closing tag restored, reasoning and usage as received.
  const auto& out = outcome.output;
  EXPECT_EQ(out.text, "Let me write it.\n<code>\nwrite_file(\"notes/a.txt\", \"hi\")\n</code>");
  EXPECT_EQ(out.reasoning, "Thinking about files.");
  EXPECT_EQ(out.usage.input, 120u);
  EXPECT_EQ(out.usage.output, 30u);
  EXPECT_TRUE(out.tool_calls.empty());

  // Live parts: narration on text-2 (code hidden), reasoning on reasoning-2, one running write.
  auto evs = all_events();
  std::string shown, thought;
  for (auto& p : parts_of(evs, "text_delta")) {
    EXPECT_EQ(p["id"], "text-2");
    EXPECT_EQ(p["agent"], "build");
    shown += p["text"].get<std::string>();
  }
  for (auto& p : parts_of(evs, "reasoning_delta")) {
    EXPECT_EQ(p["id"], "reasoning-2");
    thought += p["text"].get<std::string>();
  }
  EXPECT_EQ(shown.find("<code>"), std::string::npos);
  EXPECT_NE(shown.find("Let me write it."), std::string::npos);
  EXPECT_EQ(thought, "Thinking about files.");
  auto running = parts_of(evs, "tool");
  // The parser names the file as far as its path has streamed; the last one is whole.
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running.back()["id"], "running-write-file-notes/a.txt");
  EXPECT_EQ(running.back()["state"], "running");
  EXPECT_EQ(running.back()["file"], "notes/a.txt");

  // What the call learnt is kept for the model; the cache record describes the request.
  auto m = stored_model(provider_id, "test-model");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->supports_thinking, true);
  EXPECT_EQ(m->reasoning_effort, "high");
  auto stats = run->prompt_stats();
  EXPECT_GT(stats.sys, 1000u);
  EXPECT_GT(stats.tools, 1000u);
  EXPECT_GT(stats.hist, 0u);
  EXPECT_NE(stats.head, 0u);
}

TEST_F(RunnerTest, NativeCallsProviderBlocksAndStreamErrors) {
  auto run = make_run();
  fake.push(FakeReply::text("")
                .with_tool_call({"c1", "edit_file", R"({"path":"src/x.cpp","old_string":"a","new_string":"b"})"})
                .with_tool_call({"c2", "fs", R"({"operation":"read","path":"y"})"})
                .with_tool_call({"c3", "write_file", R"({"content":"x"})"}));
  auto outcome = run->generate_step(1, /*is_last=*/true, true);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Completed);
  ASSERT_EQ(outcome.output.tool_calls.size(), 3u);
  EXPECT_EQ(outcome.output.tool_calls[1].name, "fs");
  // Only the edit with a path gets a running preview.
  auto running = parts_of(all_events(), "tool");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], "running-edit-file-src/x.cpp");
  EXPECT_EQ(running[0]["input"]["new_string"], "b");
  // Step limit: only the maximum-steps text is appended.
  auto msgs = fake.requests()[0].json["messages"];
  EXPECT_EQ(msgs.back()["content"], agent::runner::kMaxStepsPrompt);
  EXPECT_EQ(fake.requests()[0].json.contains("reasoning_effort"), false);

  // An error inside the stream: a transient code is kept (the loop retries), others not.
  fake.push(FakeReply::text("partial").stream_error(Json{{"message", "Overloaded"}, {"type", "overloaded_error"}}, 1));
  auto failed = run->generate_step(2, false, false);
  ASSERT_EQ(failed.kind, StepOutcome::Kind::Failed);
  EXPECT_FALSE(failed.failure.message.empty());
  EXPECT_EQ(failed.failure.code, std::optional<std::string>("overloaded_error")) << failed.failure.message;
  fake.push(FakeReply::text("").stream_error(Json{{"message", "bad things happened"}}, 0));
  auto bad = run->generate_step(3, false, false);
  ASSERT_EQ(bad.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(bad.failure.code, std::nullopt);
}

TEST_F(RunnerTest, RejectedEffortsWalkTheLadderThenThinkingIsSwitchedOff) {
  auto c = context();
  c.config.reasoning = true;
  std::string provider_id = add_provider(c);
  auto run = make_run(c);
  for (int i = 0; i < 4; ++i)
    fake.push(FakeReply::http_error(400, R"({"error":{"message":"Unsupported value: reasoning_effort"}})"));
  fake.push(FakeReply::text("done"));
  auto outcome = run->generate_step(1, false, false);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Completed) << outcome.failure.message;
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<std::string> efforts;
  for (size_t i = 0; i < 4; ++i) efforts.push_back(reqs[i].json.value("reasoning_effort", "-"));
  EXPECT_EQ(efforts, (std::vector<std::string>{"high", "xhigh", "medium", "low"}));
  EXPECT_FALSE(reqs[4].json.contains("reasoning_effort"));
  // No waits and no retry announcements on the ladder.
  EXPECT_TRUE(parts_of(all_events(), "retry").empty());
  auto m = stored_model(provider_id, "test-model");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->supports_thinking, false);
  EXPECT_EQ(m->supported_efforts, std::vector<std::string>{});
  EXPECT_EQ(m->reasoning_effort, std::nullopt);
}

TEST_F(RunnerTest, RetryableFailuresWaitOnTheClockAndAreAnnounced) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = context();
  c.services.clock = clock;
  auto run = make_run(c);
  fake.push(FakeReply::http_error(503, R"({"error":{"message":"busy"}})"));
  fake.push(FakeReply::http_error(429, R"({"error":{"message":"slow down"}})").header("Retry-After", "300"));
  fake.push(FakeReply::text("ok"));
  auto fut = std::async(std::launch::async, [&] { return run->generate_step(1, false, false); });

  auto first = wait_part("retry");
  ASSERT_TRUE(first);
  Json p = first->properties["part"];
  EXPECT_EQ(p["id"], "retry");
  EXPECT_EQ(p["attempt"], 1);
  EXPECT_EQ(p["gateway"], false);
  EXPECT_FALSE(p["message"].get<std::string>().empty());
  // "next" is the announcement time plus the 10-second wait.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(p["next"].get<int64_t>()), static_cast<double>(now_ms + 10000), 2000.0);
  // Nothing is repeated before the wait has passed on the step's clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.request_count(), 1u);
  clock->advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.request_count(), 1u);
  clock->advance(1s);

  auto second = wait_part("retry");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->properties["part"]["attempt"], 2);
  // Retry-After of 300 s is capped at 120 s.
  EXPECT_NEAR(static_cast<double>(second->properties["part"]["next"].get<int64_t>()),
              static_cast<double>(now_ms + 120000), 3000.0);
  auto outcome = drive(fut, *clock, 1s);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Completed);
  EXPECT_EQ(outcome.output.text, "ok");
  EXPECT_EQ(fake.request_count(), 3u);

  // A non-retryable failure ends the step with the error's code and status.
  fake.push(FakeReply::http_error(401, R"({"error":{"message":"bad key"}})"));
  auto failed = run->generate_step(2, false, false);
  ASSERT_EQ(failed.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(failed.failure.status, std::optional<uint16_t>(401));
  EXPECT_TRUE(failed.failure.code.has_value());
}

TEST_F(RunnerTest, InterruptDuringARetryWaitEndsTheStep) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = context();
  c.services.clock = clock;
  auto run = make_run(c);
  fake.push(FakeReply::http_error(503, R"({"error":{"message":"busy"}})"));
  auto fut = std::async(std::launch::async, [&] { return run->generate_step(1, false, false); });
  ASSERT_TRUE(wait_part("retry"));
  clock->advance(1s);
  run->ctx.interrupt->store(true);
  auto outcome = drive(fut, *clock, 250ms);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(outcome.failure, agent::RunError::plain("Agent interrupted."));
  EXPECT_EQ(fake.request_count(), 1u);
  // Set before the call: nothing is sent at all.
  auto again = run->generate_step(2, false, false);
  EXPECT_EQ(again.failure.message, "Agent interrupted.");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(RunnerTest, QuietStreamStallsAfterTheIdleLimit) {
  auto clock = std::make_shared<core::ManualClock>();
  auto c = context();
  c.services.clock = clock;
  auto run = make_run(c);
  const std::string full = "Looking at the files now, one moment please.";
  fake.push(FakeReply::text(full).split(10).stall_after(3));
  auto start = clock->now();
  auto fut = std::async(std::launch::async, [&] { return run->generate_step(1, false, false); });
  ASSERT_TRUE(fake.wait_for_requests(1));
  std::this_thread::sleep_for(300ms);  // the first events arrive before time moves on
  auto outcome = drive(fut, *clock, 5s);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Stalled);
  // What had arrived before the stream went quiet.
  EXPECT_FALSE(outcome.output.text.empty());
  EXPECT_LT(outcome.output.text.size(), full.size());
  EXPECT_TRUE(full.starts_with(outcome.output.text));
  auto waited = clock->now() - start;
  EXPECT_GE(waited, 180s);
  EXPECT_LT(waited, 200s);
}

TEST_F(RunnerTest, SlowModelsGetTheLongerWatchdog) {
  struct Case {
    std::string model;
    bool thinking;
    bool slow;
  };
  for (const Case& k : {Case{"o3-mini", false, true}, Case{"O3", false, true}, Case{"deepseek-Reasoner", false, true},
                        Case{"gemini-2.5-pro", false, true}, Case{"gpt-4o3", false, false}, Case{"gpt-4o", true, true},
                        Case{"gpt-4o", false, false}}) {
    EXPECT_EQ(agent::runner::is_slow_model(k.model, k.thinking), k.slow) << k.model;
  }
}

TEST_F(RunnerTest, StopInterruptsAStepWhileTheReplyIsStreaming) {
  auto run = make_run();  // real clock: the stop must land within a quarter second
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "word" + std::to_string(i) + " ";
  fake.push(FakeReply::text(long_text).split(8).pace(40ms));
  auto fut = std::async(std::launch::async, [&] { return run->generate_step(3, false, false); });
  ASSERT_TRUE(wait_part("text_delta"));
  std::this_thread::sleep_for(120ms);
  auto stop_at = std::chrono::steady_clock::now();
  run->ctx.interrupt->store(true);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - stop_at;
  auto outcome = fut.get();
  // The reader looks at the flag at least every 250 ms (typically it stops within tens of
  // ms); the bound leaves room for a machine busy with the rest of the suite.
  EXPECT_LT(took, 750ms);
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(outcome.failure.message, "Agent interrupted.");
  // What had streamed is kept on the stored message.
  auto msg = stored();
  ASSERT_EQ(msg.parts.size(), 1u);
  EXPECT_EQ(msg.parts[0]["id"], "text-3");
  EXPECT_TRUE(msg.parts[0]["text"].get<std::string>().starts_with("word0 "));
  EXPECT_EQ(msg.content, msg.parts[0]["text"]);
}

}  // namespace
}  // namespace runner_test

namespace runner_test {
namespace {

TEST_F(RunnerTest, ProviderRunToolsAndAppendPreviewsInTheAnthropicFormat) {
  auto c = context();
  c.config.provider = "anthropic";
  auto run = make_run(c);
  fake.push(testing_support::FakeReply::text("Searching.")
                .with_tool_call({"srv1", "web_search", R"({"query":"tolvane"})", true})
                .with_tool_call({"t1", "fs", R"({"operation":"append","path":"log.txt","content":"x"})"}));
  auto outcome = run->generate_step(1, false, false);
  ASSERT_EQ(outcome.kind, agent::StepOutcome::Kind::Completed) << outcome.failure.message;
  EXPECT_EQ(fake.requests()[0].path, "/v1/messages");
  ASSERT_EQ(outcome.output.provider_blocks.size(), 1u);
  EXPECT_EQ(outcome.output.provider_blocks[0],
            Json::parse(R"({"type":"server_tool_use","id":"srv1","name":"web_search","input":{"query":"tolvane"}})"));
  ASSERT_EQ(outcome.output.tool_calls.size(), 1u);
  EXPECT_EQ(outcome.output.tool_calls[0].name, "fs");
  auto running = parts_of(all_events(), "tool");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], "running-fs-log.txt");
}

}  // namespace
}  // namespace runner_test

namespace runner_test {
namespace {

TEST_F(RunnerTest, AStepEndsInTheStoredMessageWithPartsUsageAndCost) {
  auto run = make_run();
  fake.push(testing_support::FakeReply::text("All done, the file is written.")
                .with_reasoning("Check first.")
                .with_usage({.input = 2000, .output = 100, .cache_read = 500}));
  auto outcome = run->generate_step(1, false, false);
  ASSERT_EQ(outcome.kind, agent::StepOutcome::Kind::Completed);
  const auto& out = outcome.output;
  run->persist_parts(out.text, {Json{{"type", "reasoning"}, {"id", "reasoning-1"}, {"text", out.reasoning}},
                                Json{{"type", "text"}, {"id", "text-1"}, {"text", out.text}}});
  run->persist_message_usage(out.usage);
  auto msg = stored();
  EXPECT_EQ(msg.content, "All done, the file is written.");
  ASSERT_EQ(msg.parts.size(), 2u);
  EXPECT_EQ(msg.parts[0]["text"], "Check first.");
  EXPECT_EQ(msg.parts[1]["agent"], "build");
  EXPECT_EQ(msg.tokens.input, 2000u);
  EXPECT_EQ(msg.tokens.cache_read, 500u);
  EXPECT_EQ(msg.tokens.output, 100u);
  // Default prices 2, 8, 0.5, 2 per million tokens.
  EXPECT_NEAR(msg.cost, (1500 * 2.0 + 100 * 8.0 + 500 * 0.5) / 1e6, 1e-12);
  auto session = app->sessions.lock()->get_session(sid);
  EXPECT_NEAR(session->cost, msg.cost, 1e-12);
  auto evs = all_events();
  std::vector<std::string> tail;
  for (auto& e : evs)
    if (e.type != "message.part") tail.push_back(e.type);
  EXPECT_EQ(tail, (std::vector<std::string>{"message.updated", "session.updated"}));
}

}  // namespace
}  // namespace runner_test
