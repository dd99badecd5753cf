// The channel store as the channel tools reach it (tools::ChannelStoreSeam): the store under
// the connector manager's lock, the peer keys, the channel summaries, the ignore operations
// and the inbound broadcast. Registered in the service registry beside the manager.
#pragma once

#include <memory>

#include "app_state/services.hpp"
#include "connectors/manager.hpp"

namespace connectors {

// The registration of the seam over `manager` under tools::seam_name::channel_store.
app_state::Service tool_seam_registration(std::shared_ptr<manager::ConnectorManager> manager);

}  // namespace connectors
