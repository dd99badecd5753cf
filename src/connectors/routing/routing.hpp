// Dispatch of queued inbound messages (a filtered feed's entry workflows, entry workflows, a
// team room, a routed workflow or a staff desk, else a drop with its reason), the groups-on-duty
// block of the secretary's inbound prompts, and the inbound dispatcher task that applies the
// guards and channel checks to every event of the connector manager and feeds the pacer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "connectors/manager.hpp"
#include "connectors/types.hpp"

namespace connectors::routing {

// Records the "dropped" trail entry at once, then announces "channel.inbound.dropped".
void drop_event(const api::ApiState& st, const InboundMessage& msg, const std::string& reason);
std::string reply_hint_line(const InboundMessage& msg);
// The text of the staff member's turn for a message of the channel titled `channel_title`.
std::string staff_prompt(const InboundMessage& msg, const std::string& channel_title);

// Queues the message for its channel with `dispatch` as the worker; the refusal reason or nothing.
std::optional<std::string> enqueue(const api::ApiState& st, InboundMessage msg);
void dispatch(const api::ApiState& st, const InboundMessage& msg);

std::string truncate_task(std::string_view title);
std::string groups_on_duty(const api::ApiState& st);
std::string refresh_groups_on_duty(const api::ApiState& st, const std::string& prompt);

// The pacer's hooks over this state: the conversation's sessions interrupted, their questions
// and subagents cancelled; the trail; the channel queues.
void install_pacer_hooks(const api::ApiState& st);
// One inbound event handled to its end (what the dispatcher task does for each).
void handle_event(const api::ApiState& st, const manager::InboundEvent& event);
// Subscribes to the inbound broadcast now and handles its events on a background task until
// the broadcast closes or the program stops.
void spawn_dispatcher(const api::ApiState& st);

}  // namespace connectors::routing
