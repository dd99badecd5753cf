// The chat turn runner: the chat endpoint that accepts a user message, the turn that runs
// one agent run for a session (turn lock, generation check, persona, task text, tools, run,
// completion and end events), the queue follower that starts queued messages one at a time,
// automatic session titles, the terminal front end's task entry and the small model
// configuration helpers of one-off model calls.
//
// Turns run on threads of their own (spawn_background); a turn holds its session's turn
// lock from start to end so turns of one session never overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/http.hpp"
#include "api/providers/providers.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "app_state/surface.hpp"

namespace guard { class Guard; }

namespace api {

// A lock with one permit that any thread may release (the turn that takes it holds it
// across its whole run).
class TurnLock {
 public:
  void acquire();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// One entry of the run map per session that ever started a turn, kept for the life of
// the process.
struct RunState {
  std::shared_ptr<TurnLock> lock = std::make_shared<TurnLock>();
  uint64_t generation = 0;
};

// Takes (or creates) the session's entry, raises its generation by one and returns the new
// value: the number of the turn about to start.
uint64_t register_turn(const ApiState& st, const std::string& session_id);
// The session's current generation (nullopt when it has no entry).
std::optional<uint64_t> current_generation(const ApiState& st, const std::string& session_id);

// Runs `job` on a background thread of its own. Every such job is counted so tests and the
// shutdown path can wait for the background work to finish.
void spawn_background(std::function<void()> job);
// Waits until no background job runs; false when `limit` passed first.
bool wait_background_idle(std::chrono::milliseconds limit);

// Everything a turn needs from its starter.
struct TurnInput {
  std::string session_id;
  std::string message_id;  // the empty assistant message the turn fills
  std::string text;
  std::string model_id;
  std::string provider;
  std::string provider_id;
  std::string working_dir;
  std::vector<Json> attachments;
  std::string mode = "build";
  std::string guard = "allow";
  std::string agent = "build";
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> reasoning_effort;
  ApiState state;
  uint64_t generation = 0;
  std::shared_ptr<const guard::Guard> guard_override;
  bool thinking = false;
  bool thinking_unknown = false;
  bool image_input = false;
  bool enabled_memory = true;
  app_state::Surface surface = app_state::Surface::Desktop;
};

struct TurnOutcome {
  std::string text;
  // The model's final answer was blank (`text` holds the notice shown instead).
  bool blank_answer = false;
  std::string error;
  std::optional<std::string> final_status;
  std::optional<std::string> error_code;
  std::optional<uint16_t> http_status;
  bool ok = true;
  // False when the turn gave up without running because a newer turn of its session
  // holds the current generation; nothing of it should be recorded.
  bool ran = true;
};

// Runs one turn to its end (blocking). Never fails: run errors end in the reply message,
// the events and the outcome.
TurnOutcome run_agent_task(TurnInput in);
// Runs the turn on a background thread and drops its outcome.
void spawn_agent_task(TurnInput in);

// Request defaults of the chat endpoint.
std::string default_agent();
std::string default_build();
std::string default_guard();

// "off", "low", "medium", "high" or "xhigh" (trimmed, lower-cased); anything else absent.
std::optional<std::string> normalize_reasoning_effort(const std::optional<std::string>& effort);

// Session titles.
bool is_default_title(std::string_view title);
std::string truncate_title(std::string_view text, size_t limit);

// A complete model configuration for a one-off model call from partial inputs.
llm::LlmConfig resolve_llm_config(app_state::AppState& app, const std::optional<std::string>& model,
                                  const std::optional<std::string>& provider, const std::optional<std::string>& api_key,
                                  const std::optional<std::string>& api_base);
// The default model's id, or "" when no model is enabled.
std::string providers_default_model_id(app_state::AppState& app);

// The terminal front end's entry: opens a new session, stores the prompt and an empty
// reply message, marks the session working and starts the turn in the background.
// Returns (session id, assistant message id).
struct CliTask {
  std::string prompt;
  std::string model_id;
  std::string provider;
  std::string mode = "build";
  std::string guard = "allow";
  std::string workspace_id;
  std::string agent = "build";
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> directory;
};
core::Result<std::pair<std::string, std::string>> start_cli_task(const ApiState& st, const CliTask& task);

// POST /api/transcribe: a recording (multipart form) to text through the provider's speech
// gateway.
Response transcribe_audio(const ApiState& st, Request& req);

// The process's current directory as text (invalid UTF-8 repaired), "" when unreadable.
std::string current_dir_text();


namespace sessions {

// POST /api/chat.
Response send_message(const ApiState& st, Request& req);

// The stored parts of a user message's attachments: one part per attachment, in order.
std::vector<Json> build_attachment_parts(const std::vector<Json>& attachments);
// The text block of the attached files' contents ("" when none has content).
std::string file_context(const std::vector<Json>& attachments);
// The image data URLs of the attachments, in order.
std::vector<std::string> attachment_images(const std::vector<Json>& attachments);

// Asks the model for a short title and stores it (blocking; run in the background). The
// request goes to the message's own provider, in that provider's wire format.
void refine_session_title(const ApiState& st, const std::string& session_id, const std::string& text,
                          const std::string& provider, const std::string& model_id,
                          const std::optional<std::string>& api_key, const std::optional<std::string>& api_base);

// Starts the session's next queued message after the pause (background), or sets the
// session idle when the queue has emptied meanwhile.
void spawn_next_queued(const ApiState& st, const std::string& session_id);
// The pause before a queued message starts.
inline constexpr std::chrono::seconds kQueuePause{2};

}  // namespace sessions

}  // namespace api
