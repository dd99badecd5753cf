// Sending a text on a channel for a run (its report to each delivery target). The one place
// where the engine reaches the connector runtime; the channel tools' delivery (the service
// tools::seam_name::channel_delivery) carries it, and without one registered the send fails
// with kNoSending.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

inline constexpr std::string_view kNoSending = "sending on channels is not available in this build";

// The connector's delivery text, or its error text.
core::Result<std::string> channel_send(app_state::AppState& app, const std::string& workspace,
                                       const std::string& channel, const std::string& recipient,
                                       const std::string& text);

}  // namespace workflows::engine
