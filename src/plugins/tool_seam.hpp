// The plugin manager as the tools' and the Zaderurud's way to plugin tools (the phone's texts,
// the phone book) and to the mobile devices the plugin host reports.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app_state/services.hpp"
#include "plugins/manager.hpp"
#include "tools/channel_seams.hpp"

namespace plugins {

class ManagerPluginTools final : public tools::PluginTools {
 public:
  explicit ManagerPluginTools(std::weak_ptr<manager::PluginManager> m) : m_(std::move(m)) {}
  // Runs the tool as an agent's plugin tool runs, on the system's own behalf: no one is asked.
  std::string dispatch_tool(const std::string& name, const nlohmann::ordered_json& args) override;
  bool mobile_device_connected() override;
  // The plugin host's device events.
  void device_connected(const std::string& device_id);
  void device_disconnected(const std::string& device_id);

 private:
  std::weak_ptr<manager::PluginManager> m_;
  std::mutex mu_;
  std::set<std::string> devices_;
};

// The registration under tools::seam_name::plugin_tools.
app_state::Service tool_seam_registration(const std::shared_ptr<manager::PluginManager>& m);

}  // namespace plugins
