// Room interactions: the actions a room keeps ready (a task card, a calendar event, a text
// to a peer, a filed document, a workflow run), run by hand through the API or by a round's
// automatic output, each leaving a one-line account in the room's transcript.
#pragma once

#include <optional>
#include <string>

#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace groups::run {

using core::json::Json;

// The newest "channel" message of the room that names a peer or a channel, as the object
// {peer, peer_title, from_channel, message_id, random_id, date_ms, reply_to, reply_to_date,
// sender_uid, sender_label, mentioned}; nothing when the room has none.
std::optional<Json> latest_inbound_context(const api::ApiState& st, const std::string& room_id);

// Runs the room's first interaction with that id: the result object {ok, kind, ...} (also
// when the action itself failed, then with `error`), or the sentence of a check that failed
// before anything was done. `quiet` posts the account as a silent note.
core::Result<Json> run_interaction(const api::ApiState& st, const std::string& room_id,
                                   const std::string& interaction_id, const Json& args, bool quiet);

}  // namespace groups::run
