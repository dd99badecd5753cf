/*
 * Hands a text to the registered channel delivery service and returns its answer unchanged. The
 * service is looked up on each call, and the workspace plays no part in the sending.
 */
#include "workflows/engine/runtime/delivery.hpp"

#include "app_state/app_state.hpp"
#include "tools/channel_seams.hpp"

namespace workflows::engine {

core::Result<std::string> channel_send(app_state::AppState& app, const std::string& /*workspace*/,
                                       const std::string& channel, const std::string& recipient,
                                       const std::string& text) {
  auto delivery = app.services.get<tools::ChannelDelivery>(tools::seam_name::channel_delivery);
  if (!delivery) return core::fail(std::string(kNoSending));
  return delivery->send(channel, recipient, text);
}

}  // namespace workflows::engine
