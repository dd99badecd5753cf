// Channels whose connector runtime belongs to a plugin: the naming rule of runtimes, and the
// one call that sends a JSON body to "/connector/send" or "/connector/call" of the plugin's
// local service. The plugin manager reaches this code through the PluginHost it registers in
// the application state's services (kPluginHostService); without one no runtime has an
// owner and every dispatch answers "plugin host not initialized".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; }

namespace connectors {

class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // Whether a plugin of this name is installed.
  virtual bool installed(const std::string& name) = 0;
  // Starts the plugin's service when it does not run and waits until it answers; a failed
  // start shows in the next call.
  virtual void ensure_started(const std::string& name) = 0;
  // The plugin's answer parsed as JSON, or the manager's failure text ("plugin '…' not
  // found", "… is not running", "… request failed: …", "… read failed: …", "… returned non-JSON: …").
  virtual core::Result<core::json::Json> call(const std::string& name, const std::string& method,
                                              const std::string& path, const core::json::Json& body) = 0;
};
inline constexpr std::string_view kPluginHostService = "connectors.plugin_host";
std::shared_ptr<PluginHost> plugin_host_of(app_state::AppState& app);

// The plugin a runtime names: "plugin:<name>" that plugin ("plugin:mobile" the plugin
// "vodirerad-azider"), "remote_ws" also "vodirerad-azider"; none for every other runtime.
std::optional<std::string> plugin_named_by_runtime(std::string_view runtime);
// The installed plugin that owns the runtime; none without a plugin host.
std::optional<std::string> runtime_owner(app_state::AppState& app, std::string_view runtime);

// POSTs the body to the plugin's path; the answer's `result` (a string as it is, another
// value as compact JSON, "null" when absent) when its `ok` is true, else its string `error`
// or "plugin call failed".
core::Result<std::string> plugin_dispatch(app_state::AppState& app, const std::string& plugin,
                                          const std::string& path, core::json::Json body);

}  // namespace connectors
