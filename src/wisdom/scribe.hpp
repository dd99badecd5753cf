// Correction intake: a user message that reads like a correction is shown to a reviewing
// model; a durable instruction is recorded as a correction, like ones are merged, and one
// seen often enough becomes a pending proposal that is offered to the automatic apply and
// announced as "wisdom.proposal.new". Also the choice of the reviewing model, which the
// retrospective and memory extraction use too, and the word-set similarity of intents.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/types.hpp"
#include "wisdom/records.hpp"

namespace app_state { struct AppState; }

namespace wisdom::scribe {

struct Analysis {
  std::string intent;
  std::string category;  // "skill" or "rule"
  std::optional<std::string> trigger;
  bool durable = false;
  float confidence = 0.5f;
  bool operator==(const Analysis&) const = default;
};

// Starts the intake of a stored user message in the background when wisdom is on and the
// text reads like a correction; returns at once.
void maybe_ingest(const std::shared_ptr<app_state::AppState>& app, const std::string& session_id,
                  const std::string& message_id, const std::string& text);

// A trimmed length of 4 to 800 characters and one of the correction keywords anywhere in
// the lower-cased text.
bool looks_like_correction(std::string_view text);

// The reviewing model: the configured review model (on its provider when that provider has
// it enabled, else on the first provider that does), else the first enabled model of the
// first provider that has one; none when no provider has an enabled model.
std::optional<llm::LlmConfig> resolve_review_llm_config(app_state::AppState& app);

// The verdict in a reply: the first-brace-to-last-brace JSON object, or else the reply
// itself (without surrounding quotes) as a durable rule of confidence 0.4.
std::optional<Analysis> parse_analysis(std::string_view reply);

// |A ∩ B| / |A ∪ B| of the lower-cased alphanumeric tokens of 3 bytes or more; 0 when either
// text has none.
float token_jaccard(std::string_view a, std::string_view b);

// Records one sighting of `intent` (merged into a like unresolved correction, or a new
// one) and, once it has been seen max(2, min_repetitions) times and no like proposal is
// pending, adds its proposal and answers its id. Changes `store` only; the caller saves.
std::optional<std::string> promote(WisdomStore& store, const std::string& intent, const std::string& category,
                                   float confidence, const std::optional<std::string>& trigger,
                                   const std::string& excerpt, const std::string& session_id,
                                   const std::string& message_id, uint32_t min_repetitions);

// The single user message shown to the reviewing model.
std::string review_prompt(std::string_view previous_request, std::string_view answer, std::string_view message);

// Two intents at least this similar (token_jaccard) are the same lesson while one is pending.
inline constexpr float kSameLessonSimilarity = 0.85f;

// After a proposal was added: offers it to the automatic apply, then announces it with the
// status it then has. True when the automatic apply applied it.
bool announce_new_proposal(app_state::AppState& app, const std::string& proposal_id);

}  // namespace wisdom::scribe
