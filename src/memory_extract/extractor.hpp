// Memory extraction: after agent turns and when a chat falls idle, the new part of a
// session goes to a model that proposes durable memories; they are stored in the
// session's memory (its channel's, else its working folder's), overlapping ones after a
// second model call decides to store, merge or skip them, the batch is journalled, and the
// company's user profile is rebuilt once enough automatic memories have gathered.
//
// One Extractor per application state, registered with its services under "memory_extract":
// it keeps the per-session watermarks and running flags (in memory only), owns every
// background task it starts, and stops and joins them when the services stop. Its
// contribution gives agent runs the user-profile block.
#pragma once

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "memory/entry.hpp"
#include "memory_extract/parse.hpp"
#include "memory_extract/tasks.hpp"
#include "stores/settings.hpp"

namespace app_state { struct AppState; struct Service; }

namespace memory_extract {

inline constexpr std::string_view kServiceName = "memory_extract";

// The longest window handed to the model, in characters; a longer backlog sends its newest
// whole messages that fit.
inline constexpr size_t kWindowLimit = 40'000;
inline constexpr std::chrono::seconds kExtractDeadline{45};
inline constexpr std::chrono::seconds kMergeDeadline{30};
inline constexpr std::chrono::seconds kPersonaDeadline{60};

struct SessionWatermark {
  uint64_t extracted = 0;  // eligible messages already handed to extraction
  std::optional<uint64_t> persona_count;  // persona keys only: "auto" memories at the last rebuild
};

// An extracted memory that overlaps stored ones; candidates best first.
struct MergeItem {
  std::string kind;
  std::string body;
  std::vector<std::pair<memory::MemoryEntry, float>> candidates;
};

class Extractor : public std::enable_shared_from_this<Extractor> {
 public:
  Extractor(app_state::AppState& app, std::shared_ptr<core::Clock> clock);
  ~Extractor();

  stores::settings::MemorySettings current_settings() const;
  bool is_memory_manager_session(const std::string& session_id) const;
  // User and assistant messages (blank ones too) past the session's watermark.
  uint64_t new_message_count(const std::string& session_id) const;
  void advance_watermark(const std::string& key, uint64_t count);
  SessionWatermark watermark(const std::string& key) const;
  void stamp_persona_count_for(std::string_view company_id, uint64_t count);

  // After an agent turn: starts a run once enough new messages wait.
  void maybe_extract_run_end(const std::string& session_id, const std::optional<std::string>& folder);
  // After a posted message: a check after the idle delay, on the extractor's clock.
  void maybe_extract_idle(const std::string& session_id, const std::optional<std::string>& folder);
  // Starts a run unless one is in flight for the session; true when it started one.
  bool spawn_extraction(const std::string& session_id, const std::optional<std::string>& folder);
  // One extraction run, on the calling thread.
  core::Status run_extraction(const std::string& session_id, const std::optional<std::string>& folder);
  // One model call for all merge items; absent decisions when the model cannot answer.
  std::vector<std::optional<Decision>> merge_decisions_batch(const std::vector<MergeItem>& items);
  void maybe_rebuild_persona(const std::string& session_id, const stores::settings::MemorySettings& settings);
  core::Status rebuild_persona(std::string_view company_id);

  // Stops every task and waits for them.
  void stop();
  // Tasks still running (tests wait for this to reach 0).
  size_t running_tasks() const { return tasks_.running(); }

 private:
  // The model's reply text, "<what> timeout" when the deadline passes first, or the
  // model error's text.
  core::Result<std::string> call_model(const llm::LlmConfig& config, std::vector<llm::ChatRequestMessage> messages,
                                       std::chrono::seconds deadline, const char* timeout_text);

  app_state::AppState& app_;
  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex marks_mu_;
  std::map<std::string, SessionWatermark> marks_;
  std::mutex running_mu_;
  std::map<std::string, bool> running_;
  // The idle check due per session: one waiting task per session, whose deadline each new
  // message moves on, instead of a waiting thread per message.
  std::mutex idle_mu_;
  std::condition_variable_any idle_cv_;
  std::map<std::string, core::Clock::time_point> idle_due_;
  Tasks tasks_;
};

// The extraction prompt (system message).
std::string extraction_prompt();
// The registered extractor of the application state, registering one on the given clock
// when there is none yet.
std::shared_ptr<Extractor> install(app_state::AppState& app, std::shared_ptr<core::Clock> clock);
// The registered extractor, or null.
std::shared_ptr<Extractor> find(app_state::AppState& app);

}  // namespace memory_extract
