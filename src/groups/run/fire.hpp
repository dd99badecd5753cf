// Firing a room trigger: the trigger found and checked, its variables built from its
// configuration and the caller's input, the text composed (a briefing carries the office
// digest) and posted into the room as a "trigger" message, which calls the members.
#pragma once

#include <string>

#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "groups/types.hpp"

namespace groups::run {

// The variables a firing renders against: an object config with the input's members and
// then "group", "trigger" and "time" set over it; any other config unchanged.
core::json::Json trigger_variables(const types::GroupTrigger& trigger, const std::string& room_title,
                                   const core::json::Json& input);

// Fires the room's first trigger with that id: the posted message, or "group '{}' not
// found", "trigger '{}' not found", "trigger is disabled" or the posting's refusal.
core::Result<types::GroupMessage> fire_trigger(const api::ApiState& st, const std::string& room_id,
                                               const std::string& trigger_id, core::json::Json input);

}  // namespace groups::run
