// The spine of a run: set-up (goal, task entry, debug evidence), the loop head with its
// step-limit and interrupt checks, step generation with the retries of failed and stalled
// steps, the bookkeeping of a complete step and the choice of its branch.
#include "agent/runner/run_loop.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "agent/parts.hpp"
#include "agent/prompt.hpp"
#include "agent/runner/bounded.hpp"
#include "agent/runner/run_loop_impl.hpp"
#include "agent/streaming/markers.hpp"
#include "debug/abort_watch.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "llm/errors.hpp"
#include "llm/generate.hpp"
#include "app_state/app_state.hpp"
#include "stores/json_files.hpp"

namespace agent::runner {

using namespace std::chrono_literals;

namespace {

// Drives a run from its goal to its result. set_up derives the goal, records the task and, for
// debug runs, gathers baseline evidence; run then repeats iterate, whose Flow says whether to move
// to the next step, try the same one again or end. iterate generates one model turn and sends it
// to a single handler, while failures and stalls go through a timed wait that a stop request can
// break. The counters for failures and stalls live in the loop object and are cleared by a turn
// that comes through whole.
std::mutex g_baseline_mu;
// Empty until a capture is installed. Guarded by the mutex above and copied out before use.
BaselineCapture g_baseline;

constexpr const char* kStepLimitText =
    "The task hit its step limit before producing a final answer. Please send a follow-up message to continue.";

uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge one; it is reported as 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// Applies to set-ups that copy the capture afterwards; one already running keeps the copy it took.
void set_baseline_capture(BaselineCapture capture) {
  std::lock_guard g(g_baseline_mu);
  g_baseline = std::move(capture);
}

// These names are also written into the run's final-status slot by run_agent, so changing one
// changes what readers of that slot see.
std::string_view ending_name(RunEnding ending) {
  switch (ending) {
    case RunEnding::answer: return "answer";
    case RunEnding::step_limit: return "step_limit";
    case RunEnding::wrap_up: return "wrap_up";
    case RunEnding::stalled: return "stalled";
  }
  return "answer";
}

// Runs the loop and passes its result through unchanged. Errors and real answers, a blank answer's
// notice among them, leave the final-status slot as it was, and the slot is written only when both
// it and its mutex are given.
RunResult run_agent(AgentRun& run, const std::string& task, const std::vector<std::string>& images) {
  RunLoop loop(run);
  RunResult result = loop.run(task, images);
  // A text the run wrote itself also shows in the final-status slot that the run's creator
  // reads, so a caller that only looks there does not take it for an answer.
  if (result.ok() && result.answer->ending != RunEnding::answer && run.ctx.final_status_mu && run.ctx.final_status) {
    std::lock_guard g(*run.ctx.final_status_mu);
    *run.ctx.final_status = std::string(ending_name(result.answer->ending));
  }
  return result;
}

// ---------------------------------------------------------------- set-up

std::string RunLoop::generate_goal(const std::string& task, const std::string& context) {
  // The goal comes from the model if it replies in time with something other than blanks, else
  // from the previous goal, else from the first 200 characters of the task. A failed request
  // therefore never holds up the run beyond its time limit.
  const std::string& previous = run_.ctx.previous_goal;
  std::string clause;
  if (!core::text::trim(previous).empty())
    clause =
        "\n\nIf the user's latest message is a short follow-up that continues, approves, or confirms the previous "
        "request (in ANY language), reuse this previous goal as-is instead of inventing a new one: \"" +
        previous + "\"";
  std::string prompt =
      "You are watching an AI agent helping a user. Here is the conversation so far (most recent last):\n\n" +
      truncate_chars(context, 2000) + "\n\nThe user's LATEST message is: \"" + truncate_chars(task, 800) +
      "\"\n\nThis may be a follow-up to the earlier exchange, so the goal must reflect what the user wants NOW, in "
      "context." +
      clause +
      "\n\nWrite ONE concise sentence stating the current goal — what success looks like. Output only the goal "
      "sentence, nothing else.";
  llm::LlmConfig config = run_.llm_config();
  std::vector<llm::ChatRequestMessage> messages{llm::ChatRequestMessage::simple("user", prompt)};
  auto reply = run_bounded<std::string>(run_.clock(), std::chrono::seconds(20),
                                        [config, messages](const llm::InterruptFlag&) -> std::optional<std::string> {
                                          auto r = llm::generate::generate(config, messages, {});
                                          if (!r.ok()) return std::nullopt;
                                          return r.value().text;
                                        });
  if (reply) {
    std::string goal(core::text::trim(*reply));
    if (!goal.empty()) return goal;
  }
  if (!core::text::trim(previous).empty()) return previous;
  return truncate_chars(task, 200);
}

void RunLoop::set_up(const std::string& task, const std::vector<std::string>& images) {
  std::string context;
  {
    std::lock_guard g(run_.memory_mu);
    // Taken before the task is remembered, so it holds the earlier conversation only; the prompt
    // quotes the new message separately.
    context = prompt::format_goal_context(run_.memory, 6);
  }
  std::string goal = generate_goal(task, context);
  run_.set_goal(goal);
  // Also filed under the session id, where code without access to this run can read the goal.
  run_.ctx.services.app->session_goals.with([&](auto& m) { m[run_.ctx.session_id] = goal; });
  remember({TaskStep{task, images}});

  const auto& cfg = run_.ctx.config;
  if (cfg.debug_agent && cfg.working_dir) {
    harness_ = harness::DebugHarness::create(*cfg.working_dir, goal);
    // If no harness could be created, the run goes on without debug evidence or the verify_fix
    // instruction.
    if (harness_) {
      harness_->interrupt = run_.ctx.interrupt;
      BaselineCapture capture;
      {
        std::lock_guard g(g_baseline_mu);
        // Copied so that the lock isn't held while the capture runs, which can take as long as the
        // workspace's tests.
        capture = g_baseline;
      }
      BaselineEvidence evidence;
      if (capture) {
        try {
          // Links the run's interrupt flag to the stop token handed to the capture, so a stop
          // request reaches it. The watch lasts until the end of this try block.
          debug::AbortWatch watch(run_.ctx.interrupt);
          evidence = capture(harness_->store, harness_->toolchain, harness_->workspace, watch.token());
        } catch (...) {
          evidence = {};  // a failed capture counts as an empty baseline
        }
      }
      // Kept as the number of issues present before the agent changed anything.
      harness_->issues_before = evidence.clusters;
      std::string report = evidence.report.empty() ? "no issues found at baseline" : evidence.report;
      std::string text =
          "DEBUG MODE — evidence captured at run start (find-first discipline):\n" + report +
          "\n\nFix the issues using the debug tools: run_tests (see what fails), rank_suspects (which code to blame), "
          "coverage_report (never-executed code), verify_fix (prove the fix). Before calling final_answer you MUST "
          "run verify_fix and make it PASS.";
      // The same text goes two ways: into memory for the model, and as a live reasoning part for
      // whoever follows the message.
      remember({NoteStep{text}});
      Json part = Json::object();
      part["type"] = "reasoning";
      part["id"] = "reasoning-debug-" + stores::new_id();
      part["text"] = text;
      run_.ctx.services.app->bus().emit_message_part(run_.ctx.session_id, run_.ctx.message_id,
                                                     tag_part(part, run_.ctx.agent));
    }
  }
  executor_.emplace();
  step_ = 1;
  // Steps count from 1, so a limit of 0 ends the run with the limit text before any model turn.
  max_steps_ = cfg.max_steps;
}

// ---------------------------------------------------------------- the loop

RunResult RunLoop::run(const std::string& task, const std::vector<std::string>& images) {
  // The step number moves only on `next`; a retry comes back as `same` and doesn't use up a step.
  // With a limit of 5, step 5 is marked as last, and if it still returns `next`, step 6 ends the
  // run with the limit text.
  set_up(task, images);
  for (;;) {
    if (step_ > max_steps_) {
      // The limit's text is the reply the user reads: stored as the message's text part and
      // content, and announced like any final text.
      store({text_part(step_, kStepLimitText)}, kStepLimitText);
      return RunResult::done(kStepLimitText, RunEnding::step_limit);
    }
    // Tested at the head of each pass, so a stop raised while a step was being handled takes
    // effect before another model turn starts.
    if (run_.ctx.interrupt && run_.ctx.interrupt->load()) return RunResult::failed(RunError::plain(kInterrupted));
    // Worked out anew on each pass because a review can raise wrap_up_ during the step before.
    last_ = step_ == max_steps_ || wrap_up_;
    Flow f = iterate();
    switch (f.kind) {
      case Flow::Kind::next: ++step_; break;
      case Flow::Kind::same: break;
      case Flow::Kind::end: return std::move(f.result);
    }
  }
}

Flow RunLoop::iterate() {
  // The limit and the wrap-up are passed apart, whereas last_ joins them, so generate_step can
  // tell which of the two applies.
  StepOutcome outcome = run_.generate_step(step_, step_ == max_steps_, wrap_up_);
  if (outcome.kind == StepOutcome::Kind::Failed) return on_failure(outcome.failure);
  // Any turn that didn't fail ends a row of failures, so the next failure starts again with the
  // shortest place in the wait table.
  transient_ = 0;
  if (outcome.kind == StepOutcome::Kind::Stalled) {
    add_usage(usage_, outcome.output.usage);
    return on_stall(outcome.output);
  }
  // Only a complete turn clears the stall counts; a failure between two stalls doesn't.
  silent_stalls_ = 0;
  mid_stalls_ = 0;
  const StepOutput& out = outcome.output;
  auto split = streaming::split_final_answer_marker(out.reasoning);
  const std::string& prose = split.before;
  // Comes before the tool calls are looked at, so a stop raised during generation keeps the turn's
  // calls from being carried out.
  if (run_.ctx.interrupt && run_.ctx.interrupt->load()) return interrupted_reply(out, prose);
  add_usage(usage_, out.usage);
  auto stats = run_.prompt_stats();
  run_.log_cache_telemetry(step_, out.usage, stats.sys, stats.tools, stats.hist, stats.head);
  run_.ctx.last_prompt_tokens->store(out.usage.input);

  if (!out.tool_calls.empty()) {
    // A final_answer call decides the turn wherever it stands in the list: with another call in
    // front of it, the turn still goes to tool_call_final and not to native_step.
    for (const auto& call : out.tool_calls)
      if (call.name == "final_answer") return tool_call_final(call, out, prose);
    return native_step(out, prose);
  }
  if (split.answer) return reasoning_answer(prose, *split.answer);
  // Saved before the text is handled, so memory has the provider's blocks ahead of anything
  // text_reply adds.
  if (!out.provider_blocks.empty()) run_.persist_provider_blocks(out.provider_blocks);
  return text_reply(out, prose);
}

// ---------------------------------------------------------------- retries

void RunLoop::announce_retry(uint64_t attempt, const std::string& message, const std::optional<std::string>& code,
                             bool gateway, uint64_t wait_ms) {
  // The part goes straight to the bus and isn't stored. Its id is the same each time, so a newer
  // notice can take the place of the last one.
  Json part = Json::object();
  part["type"] = "retry";
  part["id"] = "retry";
  part["attempt"] = attempt;
  part["message"] = message;
  part["code"] = code ? Json(*code) : Json(nullptr);
  part["gateway"] = gateway;
  // The wall-clock time of the next attempt in milliseconds, which a reader can count down to.
  part["next"] = unix_ms() + wait_ms;
  run_.ctx.services.app->bus().emit_message_part(run_.ctx.session_id, run_.ctx.message_id,
                                                 tag_part(part, run_.ctx.agent));
}

Flow RunLoop::retry_wait(uint64_t wait_ms) {
  // Sleeps in slices of 250 ms so that a stop is noticed within about one slice. Slices aren't
  // shortened: a wait of 600 ms ends at the check after about 750 ms, and a wait of 0 returns at
  // once.
  auto& clk = run_.clock();
  const auto start = clk.now();
  for (;;) {
    if (run_.ctx.interrupt && run_.ctx.interrupt->load()) return Flow::end(RunResult::failed(RunError::plain(kInterrupted)));
    auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(clk.now() - start).count();
    // The sign is tested first because a negative span, cast to unsigned, would look like a wait
    // long over.
    if (passed >= 0 && static_cast<uint64_t>(passed) >= wait_ms) return Flow::same();
    clk.sleep_for(250ms);
  }
}

Flow RunLoop::on_failure(const RunError& failure) {
  // An error without a code, or with one that isn't transient, ends the run at once. Transient
  // ones have no limit here and are tried again until the turn gets through, another error comes
  // or the run is stopped.
  if (!failure.code || !llm::errors::is_transient_stream_code(*failure.code)) return Flow::end(RunResult::failed(failure));
  ++transient_;
  // The first failure uses entry 0 of the table, the fifth and later ones entry 4.
  uint64_t wait = kRetryWaitsMs[std::min<uint64_t>(transient_ - 1, 4)];
  announce_retry(transient_, std::string(core::text::take_chars(failure.message, 300)), failure.code, failure.gateway,
                 wait);
  return retry_wait(wait);
}

Flow RunLoop::on_stall(const StepOutput& out) {
  // A stall counts as mid-answer if anything at all arrived: text, reasoning, a tool call or a
  // provider block. Blanks alone still count as silent.
  bool mid = !core::text::trim(out.text).empty() || !out.tool_calls.empty() || !out.provider_blocks.empty() ||
             !core::text::trim(out.reasoning).empty();
  bool silent = !mid;
  uint64_t& count = silent ? silent_stalls_ : mid_stalls_;
  const uint64_t limit = silent ? 5 : 3;
  // Tested before the count goes up, so five silent stalls are retried and the sixth ends the run,
  // while for mid-answer stalls it is the fourth.
  if (count >= limit) return stopped_stall(out);
  uint64_t wait = kRetryWaitsMs[std::min<uint64_t>(count, 4)];
  ++count;
  // A failure right after a stall is thus counted as the second in a row and waits by entry 1 of
  // the table; any other outcome sets this back to 0.
  transient_ = 1;
  std::fprintf(stderr, "agent step %zu: provider stall (silent=%s) — retrying %llu/%llu after %llums\n", step_,
               silent ? "true" : "false", static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(limit), static_cast<unsigned long long>(wait));
  const auto& hook = run_.ctx.services.hooks.is_tolvane_base;
  // Without a hook the notice says gateway = false, and a missing base URL is passed as an empty
  // text.
  bool gateway = hook && hook(run_.ctx.config.base_url.value_or(""));
  announce_retry(1, silent ? "Provider went quiet before answering; retrying…" : "Provider paused mid-answer; retrying…",
                 std::string("stall"), gateway, wait);
  return retry_wait(wait);
}

}  // namespace agent::runner
