/*
 * Passes tool calls on to the plugin manager while it exists and keeps, under a mutex, the set of
 * device ids that the connection events fill and empty.
 */
#include "plugins/tool_seam.hpp"

#include "plugins/calls.hpp"

namespace plugins {

std::string ManagerPluginTools::dispatch_tool(const std::string& name, const nlohmann::ordered_json& args) {
  auto m = m_.lock();
  // The seam holds the manager weakly, so calls can outlast it and then get a text answer.
  if (!m) return "Unknown tool: " + name;
  return plugins::dispatch_tool([](const std::string&) { return true; }, *m, name, args);
}

bool ManagerPluginTools::mobile_device_connected() {
  std::lock_guard g(mu_);
  return !devices_.empty();
}

void ManagerPluginTools::device_connected(const std::string& device_id) {
  std::lock_guard g(mu_);
  // A repeated event for one id counts once, so a single disconnect clears it.
  devices_.insert(device_id);
}

void ManagerPluginTools::device_disconnected(const std::string& device_id) {
  std::lock_guard g(mu_);
  devices_.erase(device_id);
}

app_state::Service tool_seam_registration(const std::shared_ptr<manager::PluginManager>& m) {
  std::shared_ptr<tools::PluginTools> seam = std::make_shared<ManagerPluginTools>(m);
  return app_state::Service::of(std::string(tools::seam_name::plugin_tools), seam);
}

}  // namespace plugins
