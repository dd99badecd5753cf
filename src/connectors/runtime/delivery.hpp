// The connector manager's outbound road as the channel tools reach it (tools::ChannelDelivery),
// registered in the application state's services beside the channel store's seam.
#pragma once

#include <memory>

#include "app_state/services.hpp"

namespace app_state { struct AppState; }

namespace connectors {

app_state::Service delivery_registration(const std::shared_ptr<app_state::AppState>& app);

}  // namespace connectors
