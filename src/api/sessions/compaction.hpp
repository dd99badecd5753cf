// Compaction of a session: the older part of its history is summarised by a model and the
// summary stored as a "compaction" part on the last assistant message; nothing is deleted.
// The endpoint, the groups API and the group engine call compact_session_core; the
// statuses and texts of its failures are part of its contract (callers tell "Nothing to
// compact yet" apart by them).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api/http/http.hpp"
#include "app_state/app_state.hpp"

namespace api::sessions {

// A failed compaction: the HTTP status and {"error": message}.
struct CompactError {
  int status = 500;
  Json body;

  CompactError(int status, std::string message);
  const std::string& message() const;
};

// The most output tokens a summary may take.
inline constexpr uint32_t kCompactionMaxTokens = 4096;

// On success {"ok": true, "message_id", "summary_chars"}.
std::variant<Json, CompactError> compact_session_core(app_state::AppState& state, const std::string& session_id,
                                                      const std::optional<std::string>& provider_id,
                                                      const std::optional<std::string>& model_id, bool is_auto);

}  // namespace api::sessions
