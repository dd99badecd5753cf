// The plain-text transcript of stored chat messages that a model summarises during
// compaction: one entry per user or assistant message, tool code and output cut short, the
// whole held to a character budget that keeps the newest entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/session.hpp"

namespace api::sessions {

// Characters (Unicode scalar values) of the transcript before older entries are dropped.
inline constexpr size_t kTranscriptBudget = 200'000;

// The text whole when it has at most `limit` characters, else its first `limit`
// characters and "\n[truncated]".
std::string cut_text(std::string_view text, size_t limit);

std::string compact_transcript(const std::vector<models::Message>& messages);

}  // namespace api::sessions
