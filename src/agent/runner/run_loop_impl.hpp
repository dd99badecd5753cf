// The state of one call of run_agent and the branches that handle a step. Private to the
// run loop's files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/harness.hpp"
#include "agent/loop_control.hpp"
#include "agent/runner/run_loop.hpp"
#include "executor/exec.hpp"

namespace agent::runner {

// What a branch tells the loop: go on with the next step, generate the same step again, or
// end the run with a result.
struct Flow {
  enum class Kind { next, same, end };
  Kind kind = Kind::next;
  RunResult result;
  static Flow next() { return {}; }
  static Flow same() { return {Kind::same, {}}; }
  static Flow end(RunResult r) { return {Kind::end, std::move(r)}; }
};

// The code of a code action and where it came from.
struct CodeAction {
  std::string code;
  bool from_recovery = false;  // made from a tool call written as JSON in the reply
  size_t span_start = 0;       // the byte range of a tool call written as JSON in the reply
  size_t span_end = 0;
};

class RunLoop {
 public:
  explicit RunLoop(AgentRun& run) : run_(run) {}
  RunResult run(const std::string& task, const std::vector<std::string>& images);

 private:
  // set-up (run_loop.cpp)
  std::string generate_goal(const std::string& task, const std::string& context);
  void set_up(const std::string& task, const std::vector<std::string>& images);

  // one iteration (run_loop.cpp)
  Flow iterate();
  Flow on_failure(const RunError& failure);
  Flow on_stall(const StepOutput& out);
  Flow retry_wait(uint64_t wait_ms);
  void announce_retry(uint64_t attempt, const std::string& message, const std::optional<std::string>& code,
                      bool gateway, uint64_t wait_ms);

  // reply outcomes (outcomes.cpp)
  Flow interrupted_reply(const StepOutput& out, const std::string& reasoning_prose);
  Flow stopped_stall(const StepOutput& out);
  Flow tool_call_final(const llm::ToolCallRef& call, const StepOutput& out, const std::string& reasoning_prose);
  Flow reasoning_answer(const std::string& reasoning_prose, const std::string& answer);
  Flow text_reply(const StepOutput& out, const std::string& reasoning_prose);
  Flow narration_rule(const StepOutput& out, const std::string& reasoning_prose, const std::string& reader_error);
  Flow prose_rule(const std::string& prose, const std::string& reasoning_prose, const std::string& reader_error);
  Flow reasoning_only(const std::string& reasoning_prose, const std::string& reader_error);
  Flow accept_prose(const std::string& prose, const std::string& reasoning_prose);
  Flow code_final(const std::string& final_text);
  Flow forced_answer(const std::string& content);
  // The debug harness's check of an answer: nothing when there is no harness; else the
  // next step (rejected) or the end with the delivered text (accepted).
  std::optional<Flow> debug_check(const std::string& answer, bool store_usage_after, RunEnding ending);

  // code actions (code_step.cpp)
  Flow code_step(const StepOutput& out, const std::string& reasoning_prose, const CodeAction& action);
  struct Execution {
    std::optional<executor::exec::CodeOutput> output;
    std::string error;  // when there is no output
  };
  Execution execute_code(const std::string& code);

  // native tool calls (native_step.cpp)
  Flow native_step(const StepOutput& out, const std::string& reasoning_prose);

  // controller (native_step.cpp)
  void controller_handover(const std::string& summary);

  // helpers (outcomes.cpp)
  void store(const std::vector<Json>& parts, const std::string& text);
  void store_usage();
  // store() then store_usage() in one write.
  void store_step(const std::vector<Json>& parts, const std::string& text);
  void remember(std::vector<MemoryStep> entries);
  void run_step_callbacks();
  bool acted() const;
  // How a run that ends with a text the run wrote itself on this step ended.
  RunEnding forced_ending() const;
  // How an accepted text reply on this step ended (a summary asked for on a last step is
  // not an answer of the task).
  RunEnding prose_ending() const;

  AgentRun& run_;
  size_t step_ = 1;
  size_t max_steps_ = 0;
  bool wrap_up_ = false;
  bool wrap_from_stop_ = false;  // a stop verdict (not complete) switched the run to wrap-up
  bool last_ = false;
  llm::LlmUsage usage_;
  uint64_t transient_ = 0;
  uint64_t silent_stalls_ = 0;
  uint64_t mid_stalls_ = 0;
  loop_control::LoopTracker tracker_;
  size_t steer_count_ = 0;
  std::optional<std::string> stop_reason_;
  size_t nudges_ = 0;
  std::optional<executor::exec::PythonExecutor> executor_;
  std::optional<harness::DebugHarness> harness_;
};

Json text_part(size_t step, const std::string& text);
Json reasoning_part(size_t step, const std::string& text);
void add_usage(llm::LlmUsage& sum, const llm::LlmUsage& u);

}  // namespace agent::runner
