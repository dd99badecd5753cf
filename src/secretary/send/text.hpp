// The text send through a web-app channel: the checks and the echo note (webapp_send), the
// tiers in their fixed order (webapp_send_dispatch: the skill's "send_message" interface, a
// learnt "send_message" action, the page driver) and the driver tier itself (drive_send).
#pragma once

#include <string>

#include "app_state/app_state.hpp"
#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace secretary::send {

// The skill's arguments: "to", "text", and only for a non-blank reply_to the trimmed
// "reply_to" and "reply_date".
core::json::Json skill_send_args(const std::string& recipient, const std::string& text, const std::string& reply_to,
                                 const std::string& reply_date);
// The page driver's goal for sending `text` to `recipient` (the multi-line Enter rule when
// the text holds a line feed).
std::string send_goal(const std::string& recipient, const std::string& text);

core::Result<std::string> webapp_send(app_state::AppState& state, const connectors::Channel& channel,
                                      const std::string& peer, const std::string& text,
                                      const std::string& reply_to = "", const std::string& reply_date = "");
core::Result<std::string> webapp_send_dispatch(app_state::AppState& state, const webapp::WebApp& app,
                                               const std::string& peer, const std::string& text,
                                               const std::string& reply_to, const std::string& reply_date);
core::Result<std::string> drive_send(app_state::AppState& state, const webapp::WebApp& app,
                                     const webapp::WebAppSpec& spec, const std::string& recipient,
                                     const std::string& text);

}  // namespace secretary::send
