// Small lookups of the inbound road: the sender label of a message, the teams that listen on
// a channel's secretary-filtered feed, and the recent history of one peer from the trail.
#pragma once

#include <string>
#include <vector>

#include "connectors/types.hpp"
#include "core/json.hpp"

namespace app_state { struct AppState; }

namespace input_rules {

// "secretary_" followed by the id without a leading "secretary-".
std::string filtered_twin(std::string_view channel_id);

// "boss" for the manager of the channel's Zaderurud application, else the sender's title,
// else its uid; empty when the message has no sender uid.
std::string sender_label(app_state::AppState& app, const connectors::InboundMessage& msg);

// The manager's own peer id on a channel; empty when the channel has no Zaderurud application.
std::string manager_uid_for_channel(app_state::AppState& app, const std::string& channel_id);

// Group ids (no duplicates) of the teams whose enabled system workflow starts on the
// channel's filtered twin (or a refinement "twin/...").
std::vector<std::string> twin_listeners(app_state::AppState& app, const std::string& channel_id);

// The peer's last `n` decisions on the channel, oldest first: {at, from, decision, text}.
core::json::Json peer_history(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                              size_t n);

}  // namespace input_rules
