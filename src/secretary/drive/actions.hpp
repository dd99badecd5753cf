// Learnt actions and chat lookups of a web app: drive_action serves an action the cheapest
// way first (the skill's interface, a replay of its learnt request, last the page driver with
// 32 steps, recorded so that a success leaves a fresh request template on the action);
// drive_lookup has the driver search the chat list or contacts (12 steps).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive {

using ArgPairs = std::vector<std::pair<std::string, std::string>>;

// The declared arguments in order with their string values (empty when absent or not a
// string), then the undeclared string entries of the argument object in its order.
ArgPairs build_arg_pairs(const webapp::WebAppAction& action, const core::json::Json& args);

// The driver's task for an action: the goal (or "title: description") with its placeholders
// filled, the additional arguments, the training recipe and, when the recipient is the app's
// saved manager, the hint to search the manager's saved name.
std::string action_goal(const webapp::WebApp& app, const webapp::WebAppAction& action, const core::json::Json& args);

// The driver's task for a lookup of `query` (opening the one matching chat when `open`).
std::string lookup_goal(std::string_view query, bool open);

core::Result<std::string> drive_action(app_state::AppState& state, const webapp::WebApp& app,
                                       const webapp::WebAppAction& action, const core::json::Json& args,
                                       const Waits& waits = {});

core::Result<std::string> drive_lookup(app_state::AppState& state, std::string_view company_id,
                                       std::string_view app_id, const webapp::WebAppSpec& spec,
                                       std::string_view query, bool open, const Waits& waits = {});

}  // namespace secretary::drive
