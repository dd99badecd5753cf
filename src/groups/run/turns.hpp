// The members' round of a room: after a qualifying post, every enabled member in turn order
// answers it in its own session for the room, under the room's turn lock, and the answers
// are posted back; with automatic output on, a channel message's final answer goes back to
// the client through the room's channel interaction.
#pragma once

#include <cstdint>
#include <string>

#include "api/state.hpp"
#include "groups/types.hpp"

namespace groups::run {

// The prompt a member gets: the room's preamble, then the message's content on its own line.
std::string member_prompt(const std::string& room_title, const std::string& room_id, int32_t priority,
                          bool auto_output, const std::string& content);

// Takes a snapshot of the room and the message and starts the round on the shared pool;
// returns at once.
void spawn_member_turns(const api::ApiState& st, const types::Group& group, const types::GroupMessage& message);

}  // namespace groups::run
