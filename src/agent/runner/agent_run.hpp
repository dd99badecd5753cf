// One agent run: the record the chat turn runner creates for a turn and the step loop
// drives. This header holds the record and the step machinery around the loop: building the
// messages of a step, the streamed step call with retries, effort fallback and the stall
// watchdog, the repeat guard and controller review, persisting a step into the stored
// assistant message, compaction of the step memory, and the per-model effort memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/loop_control.hpp"
#include "agent/memory_step.hpp"
#include "agent/runner/types.hpp"
#include "browser_agent/loop_detector.hpp"
#include "llm/modelinfo.hpp"
#include "llm/types.hpp"

namespace tools { class Tools; }
namespace tools::files { class DiffBox; }
namespace llm { struct LlmStream; }

namespace agent {

// The part of a run that step callbacks receive.
struct AgentRunContext {
  std::string session_id;
  std::string message_id;  // the assistant message the run writes into
  AgentConfig config;
  std::shared_ptr<tools::Tools> tools;  // the run's tool set (absent in runs without tools)
  std::string previous_goal;
  std::string agent;
  runner::RunServices services;
  std::shared_ptr<std::atomic<bool>> interrupt = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> persona_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<AutoPersona>> active_persona = std::make_shared<std::optional<AutoPersona>>();
  std::shared_ptr<std::atomic<uint64_t>> last_prompt_tokens = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::mutex> final_status_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> final_status = std::make_shared<std::optional<std::string>>();
};

}  // namespace agent

namespace agent::runner {

using StepCallback = std::function<void(size_t step, const AgentRunContext&, const std::vector<MemoryStep>&)>;

// Texts appended as the last "assistant" message of a step without tools.
extern const char* const kMaxStepsPrompt;
extern const char* const kWrapUpPrompt;
// The stop sequences of every step call.
const std::vector<std::string>& step_stop_sequences();
// The retry waits in milliseconds, by retry number (the last for every later retry).
inline constexpr uint64_t kRetryWaitsMs[] = {10000, 10000, 30000, 60000, 120000};

// Stall watchdog figures of a model (slow models: reasoning models or thinking on).
bool is_slow_model(const std::string& model, bool thinking);

// FNV-1a 64 and the character counts of a request's prefix and history.
PromptStats compute_prompt_stats(const std::vector<llm::ChatRequestMessage>& messages,
                                 const std::vector<llm::ToolDef>& tools);

// Part merge of persist_parts: stored parts in order, each replaced in place by the new
// part with the same (id, type) and occurrence number; new parts without a match appended.
std::vector<Json> merge_parts(const std::vector<Json>& stored, const std::vector<Json>& fresh);
// The same merge in place; the index of every part replaced or added goes to `changed`.
void merge_parts_into(std::vector<Json>& stored, const std::vector<Json>& fresh, std::vector<size_t>& changed);


// Everything one step sends, prepared before the model call.
struct StepRequest {
  std::vector<llm::ChatRequestMessage> messages;
  std::vector<llm::ToolDef> tools;
  llm::LlmConfig config;            // prompt-cache switch and starting effort set
  bool openai = false;              // OpenAI-compatible wire format
  bool learn_thinking = false;      // the call probes whether the model takes thinking
  std::vector<std::string> candidates;  // effort ladder (OpenAI format with thinking on)
};

class AgentRun {
 public:
  AgentRun(AgentRunContext ctx, std::vector<MemoryStep> restored);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  AgentRunContext ctx;
  std::vector<StepCallback> step_callbacks;
  std::shared_ptr<tools::files::DiffBox> diffs;
  size_t resumed_steps = 0;

  // The step memory: held only to read or change it, never across a model call.
  std::mutex memory_mu;
  std::vector<MemoryStep> memory;
  std::vector<MemoryStep> memory_copy() {
    std::lock_guard g(memory_mu);
    return memory;
  }

  // The action-loop detector of this run: every provider-native "browser" call is recorded
  // and its result gets the detector's advice appended. Calls from agent code are not fed.
  std::mutex loop_detector_mu;
  browser_agent::loop_detector::ActionLoopDetector loop_detector;
  // Records one native browser call (`args` is its whole argument object) and returns its
  // result text with any advice appended; a hand-over is neither recorded nor advised.
  std::string watch_browser_call(const Json& args, std::string result);

  void set_goal(std::string goal);
  std::string goal() const;
  PromptStats prompt_stats() const;

  // ---- run record helpers ----
  std::string run_company() const;
  llm::LlmConfig llm_config() const;
  std::vector<llm::ToolDef> frozen_tools(bool parallel);
  bool parallel_mode() const;  // the development mode is exactly "parallel"
  core::Clock& clock() const;

  // ---- step messages ----
  std::vector<llm::ChatRequestMessage> build_messages_parts(const std::vector<MemoryStep>& steps,
                                                           const std::vector<MemoryStep>& query_steps) const;

  // ---- one step ----
  StepOutcome generate_step(size_t step, bool is_last, bool wrap_up);
  // The part of a step before its model call: tool servers, compaction, messages with the
  // final-turn prompt, frozen tools, cache telemetry, call settings and effort choice.
  StepRequest prepare_step(size_t step, bool is_last, bool wrap_up);

  // ---- repeat guard and controller review ----
  Review control_step(const MemoryStep& latest, const std::string& latest_action, loop_control::LoopTracker& tracker,
                      size_t& steer_count, std::optional<std::string>& stop_reason, size_t step);
  Review review_step(const std::string& latest_action, const std::string& recent_steps, size_t step);
  static Review parse_review(const std::string& reply);
  static std::optional<std::string> apply_review(Review verdict, size_t step, bool& wrap_up);

  // ---- persisting into the stored message ----
  void persist_parts(const std::string& content, const std::vector<Json>& parts);
  void persist_message_usage(const llm::LlmUsage& usage);
  // persist_parts and then persist_message_usage in one write of the session, with the
  // events of both in the same order.
  void persist_step(const std::string& content, const std::vector<Json>& parts, const llm::LlmUsage& usage);
  void persist_provider_blocks(std::vector<Json> blocks);
  // The events of stored parts: "message.part" for each shown kind, then "message.updated".
  void announce_parts(const std::string& content, const std::vector<Json>& fresh) const;
  void persist_interrupted_step(const std::string& text, const std::string& reasoning, const llm::LlmUsage& usage,
                                size_t step);

  // ---- compaction ----
  void summarize_memory();
  static std::vector<MemoryStep> keep_recent_steps(const std::vector<MemoryStep>& steps, size_t budget);
  void persist_compaction_part(const std::string& summary, const std::optional<std::string>& tail_start_id,
                               const std::vector<uint64_t>& summarized_steps, bool automatic);

  // ---- effort memory and cache telemetry ----
  std::optional<std::string> stored_reasoning_effort() const;
  std::optional<std::vector<std::string>> stored_supported_efforts() const;
  void persist_reasoning_effort(const std::string& effort) const;
  void persist_no_supported_efforts() const;
  void persist_thinking(bool on) const;
  void log_cache_telemetry(size_t step, const llm::LlmUsage& usage, uint64_t sys, uint64_t tools, uint64_t hist,
                           uint64_t head) const;

  // Side-call time limits (the review and the summary); tests may shorten nothing here,
  // they move the injected clock instead.
  static constexpr std::chrono::seconds kReviewLimit{20};
  static constexpr std::chrono::seconds kSummaryLimit{90};

 private:
  struct StreamState;
  StepOutcome read_stream(size_t step, llm::LlmStream& stream, bool& learn_thinking);
  void emit_part(const Json& part) const;
  bool gateway() const;
  bool interrupted() const { return ctx.interrupt && ctx.interrupt->load(); }

  mutable std::mutex goal_mu_;
  std::string goal_;
  std::mutex tools_mu_;
  std::optional<std::vector<llm::ToolDef>> frozen_tools_;
  mutable std::mutex stats_mu_;
  PromptStats stats_;
};

}  // namespace agent::runner
