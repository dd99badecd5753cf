// The step loop of one agent run: the set-up (controller goal, task entry, debug evidence),
// then steps until a final answer, an ending of the run or a run error. Each step is one
// model turn handled by exactly one branch: a final answer, provider-native tool calls, a
// code action run by the interpreter, or a reply without action (nudges, pushback,
// reasoning-only steps). Transient failures and stalls of a step are retried with live
// "retry" parts; a stop request ends running code and tools (their child processes killed)
// and the run itself at the next step.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/agent_run.hpp"
#include "core/json.hpp"

namespace agent::runner {

// How a run that returned a text ended. Only `answer` is an answer the model gave; the
// others are texts the run wrote itself so that callers (channels, routines, workflows) can
// tell a real answer from a run that was cut short.
enum class RunEnding {
  answer,      // a final answer of the model
  step_limit,  // the step limit: the limit text, or the answer forced on the last allowed step
  wrap_up,     // the controller ended the task (complete or stuck) and the run wrapped up
  stalled,     // the provider kept stalling; the text is what arrived, marked as cut off
};
std::string_view ending_name(RunEnding ending);  // "answer", "step_limit", "wrap_up", "stalled"

struct RunAnswer {
  std::string text;
  RunEnding ending = RunEnding::answer;
  // The model's final answer was blank: `text` is the notice shown in its place.
  bool blank = false;
};

// The outcome of a run: a text (with how the run ended) or a run error. An interrupted run
// is the error "Agent interrupted.".
struct RunResult {
  std::optional<RunAnswer> answer;
  std::optional<RunError> error;

  bool ok() const { return answer.has_value(); }
  static RunResult done(std::string text, RunEnding ending = RunEnding::answer) {
    return RunResult{RunAnswer{std::move(text), ending}, std::nullopt};
  }
  // A run whose final answer was blank, shown as `notice`.
  static RunResult blank_answer(std::string notice) {
    return RunResult{RunAnswer{std::move(notice), RunEnding::answer, true}, std::nullopt};
  }
  static RunResult failed(RunError e) { return RunResult{std::nullopt, std::move(e)}; }
};

// Carries out one agent turn for the user's message (its text and data-URL images). Blocks
// the calling thread until the run ends; code actions and tool calls run on threads of
// their own while it watches the run's interrupt flag.
RunResult run_agent(AgentRun& run, const std::string& task, const std::vector<std::string>& images);

// The debug engine's baseline capture, installed by the engine when it starts: runs the
// workspace's tests and diagnostics (blocking), stores the baseline and returns the number
// of issue clusters and the report text for the model (at most 20 clusters, empty when no
// issue). Without it a debug run starts from an empty baseline.
struct BaselineEvidence {
  size_t clusters = 0;
  std::string report;
};
// `stop` is requested when the run is stopped, and ends the running command early.
using BaselineCapture = std::function<BaselineEvidence(const std::filesystem::path& store,
                                                       const core::json::Json& toolchain,
                                                       const std::filesystem::path& workspace,
                                                       std::stop_token stop)>;
void set_baseline_capture(BaselineCapture capture);

// ---- pieces of the loop with rules of their own (exposed for tests) ----

// A prose reply reads as finished: it names the final answer, ends in sentence punctuation
// (. ! ? ; and the Arabic question mark and full stop) or holds a blank line.
bool looks_final(std::string_view prose);

// The answer a last step leaves when the model gave none: its cleaned narration, else the
// stalled-task text with the controller's stop reason, else the step-maximum text.
std::string last_step_answer(std::string_view content, const std::optional<std::string>& stop_reason);

// "Code action: {}\nObservation: {}" with the code cut to 300 and the observation to 400
// characters.
std::string code_step_summary(std::string_view code, std::string_view observation);

// How long a stopped code action or tool call may take to wind down (its commands are killed
// at once) before the run stops waiting for it.
inline constexpr std::chrono::seconds kStopGrace{5};

}  // namespace agent::runner

namespace agent::parts {

// The live "running" parts of a code action: the first run_bash command, then the first path
// of write_file, edit_file, append_to_file and an fs append, each tagged and announced.
std::vector<core::json::Json> running_parts_for_code(std::string_view code, std::string_view agent_name);
void emit_running_for_code(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
                           const std::string& message_id, std::string_view agent_name, std::string_view code);

}  // namespace agent::parts
