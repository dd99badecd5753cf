// Keeping the members' room sessions within reach of their models: a session whose
// transcript has grown to the member model's threshold is compacted by the session
// compaction, and the room gets a note and a "group.compacted" event. A round checks each
// member before its turn and sweeps every member after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "models/session.hpp"
#include "staff/staff.hpp"

namespace groups::run {

// Characters (not bytes) of every message's content plus each of its parts as compact JSON.
uint64_t session_transcript_chars(const std::vector<models::Message>& messages);

inline constexpr uint64_t kCompactionCap = 160000;
// W tokens × 0.7 × 4 characters, at most the cap; the cap for a model of unknown window.
uint64_t compaction_threshold(std::optional<uint64_t> context_window);
// The threshold of the member's model as the staff turn runner would choose it.
uint64_t member_threshold(app_state::AppState& app, const std::optional<staff::Staff>& member);

// The room's note after a compaction whose result is `result` ("summary_chars", 0 unless a
// non-negative integer).
std::string compaction_note(const std::string& member, const core::json::Json& result);

// "group:{room}:{member}": the member's session in the room.
std::string member_session_key(const std::string& room_id, const std::string& member);

// Before a member's turn (the round holds the room's turn lock): compacts the member's room
// session when it is idle and over the threshold; a failure is written to standard error.
void compact_member_if_full(const api::ApiState& st, const std::string& room_id, const std::string& member,
                            const staff::Staff& record);

// After a round: for each member over the threshold, takes the room's turn lock and
// compacts the session; failures are written to standard error.
void maybe_compact_member_sessions(std::vector<std::string> members, std::string room_id, api::ApiState st);

}  // namespace groups::run
