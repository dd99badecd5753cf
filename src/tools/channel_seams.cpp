/*
 * Finds the implementation behind each channel seam for a tool handle, taking the handle's own
 * pointer first and the application state's service registry second; callers must handle a null
 * result.
 */
#include "tools/channel_seams.hpp"

#include "app_state/app_state.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

template <class T>
std::shared_ptr<T> own_or_registered(const std::shared_ptr<T>& own, const Tools& tools, std::string_view name) {
  if (own) return own;
  // A handle without application state has no registry to ask, so it gets null here unless its own
  // field was set.
  if (!tools.state) return nullptr;
  return tools.state->services.get<T>(name);
}

}  // namespace

std::shared_ptr<ChannelStoreSeam> channel_store_of(const Tools& tools) {
  return own_or_registered(tools.channel_store, tools, seam_name::channel_store);
}

std::shared_ptr<ChannelDelivery> channel_delivery_of(const Tools& tools) {
  return own_or_registered(tools.channel_delivery, tools, seam_name::channel_delivery);
}

std::shared_ptr<WorkspaceInterfaces> workspace_interfaces_of(const Tools& tools) {
  return own_or_registered(tools.workspace_interfaces, tools, seam_name::workspace_interfaces);
}

std::shared_ptr<PluginTools> plugin_tools_of(const Tools& tools) {
  return own_or_registered(tools.plugin_tools, tools, seam_name::plugin_tools);
}

}  // namespace tools
