// Interface calls on a web-app channel: the interfaces the app's learnt skill declares first,
// then the built-in handling (send a file or a message, search or open a chat, create a
// contact with the page driver, or run a learnt action).
#pragma once

#include <string>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace secretary::send {

core::Result<std::string> webapp_call_interface(app_state::AppState& state, connectors::Channel channel,
                                                const std::string& interface, const core::json::Json& args);
core::Result<std::string> webapp_search(app_state::AppState& state, const connectors::Channel& channel,
                                        const std::string& query);

}  // namespace secretary::send

namespace secretary::drive {

// "{number} — {name}" when the name is not blank, else the number.
std::string contact_label(const std::string& number, const std::string& name);
std::string create_contact_goal(const std::string& number, const std::string& name);
core::Result<std::string> drive_create_contact(app_state::AppState& state, const webapp::WebApp& app,
                                               const std::string& number, const std::string& name);

}  // namespace secretary::drive
