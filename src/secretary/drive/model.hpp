// Every model call of the Zaderurud (page driver, session judge, login, watcher, learning,
// skill improvement, the workflow designer) goes through here: the model and reasoning
// settings it uses, one process-wide gate of a single permit handed out in arrival order and
// held through all retries of a call, up to five attempts with fixed waits or the server's
// Retry-After, the telling of an unavailable model service from a configuration fault, and
// the short model check before a login.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "llm/errors.hpp"
#include "llm/generate.hpp"
#include "llm/types.hpp"

namespace secretary::drive {

// How a Zaderurud call or page run waits: the clock its pauses and retry delays go through
// and the caller's stop (a stopped call leaves the gate's queue or gives its permit back).
struct Waits {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::stop_token stop;
};

// The user-facing text of a model service that is down for now (the dash is U+2014).
inline constexpr std::string_view kUnavailableNotice =
    "the assistant service is temporarily unavailable \u2014 please try again later";
inline constexpr std::string_view kNoModelText = "no model provider configured \u2014 add a provider in Settings first";
inline constexpr int kMaxAttempts = 5;
// The wait after attempt n failed (n = 1..4), and the cap of a server's Retry-After.
inline constexpr uint64_t kRetryDelaysMs[] = {10'000, 10'000, 30'000, 60'000};
inline constexpr uint64_t kRetryAfterCapMs = 120'000;
inline constexpr std::chrono::seconds kPreflightLimit{45};

// One permit, waiters served in the order they began to wait. A waiter that is stopped or
// whose deadline passes leaves the queue; the holder gives the permit back with release().
class LlmGate {
 public:
  bool acquire(core::Clock& clock, std::stop_token stop,
               std::optional<core::Clock::time_point> deadline = std::nullopt);
  void release();
  // Calls waiting for the permit (not counting the holder).
  size_t waiting() const;
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  uint64_t next_ticket_ = 0;
  std::list<uint64_t> queue_;
};

// The process-wide gate, made on first use.
LlmGate& secretary_llm_gate();

// Reasoning effort and thinking switch of a thinking mode; for "accurate" the effort is the
// model's own (as stored, when not blank) else "high".
struct ThinkingSettings {
  std::string effort;
  bool thinking = true;
};
ThinkingSettings thinking_settings(std::string_view mode, const std::optional<std::string>& model_effort);

// The configuration of the next Zaderurud call: the "secretary" staff member's model, else the
// provider store's default model; the thinking mode of the default company's configuration.
// kNoModelText when no model is enabled anywhere.
core::Result<llm::LlmConfig> resolve_drive_model(app_state::AppState& state);

// One gated call: waits for the permit, then up to five attempts of one non-streaming
// request, retrying what the client marks retryable (one "[secretary] LLM call failed" line on
// standard error per retry). A stop gives the "interrupted" error at once.
llm::LlmResult<llm::LlmResponse> secretary_generate(const llm::LlmConfig& config,
                                                    const std::vector<llm::ChatRequestMessage>& messages,
                                                    const Waits& waits = {});

// The model chosen afresh, the caller's output-token limit (none stays none) and the gated
// call; the reply text, or the error's display text.
core::Result<std::string> generate_selected_with(std::optional<uint32_t> max_tokens, app_state::AppState& state,
                                                 const std::vector<llm::ChatRequestMessage>& messages,
                                                 const Waits& waits = {});
core::Result<std::string> generate_selected(app_state::AppState& state,
                                            const std::vector<llm::ChatRequestMessage>& messages,
                                            const Waits& waits = {});

// True when the text says the model service is down or unreachable for now; false for
// configuration, request and parse problems and for texts that match no phrase.
bool is_model_unavailable_error(std::string_view error);

// Nothing when the model answered "Reply with the single word: ok" within 45 seconds (the
// gate's wait included); otherwise the text to show the user.
std::optional<std::string> llm_preflight(app_state::AppState& state, const Waits& waits = {});

}  // namespace secretary::drive
