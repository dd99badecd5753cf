/*
 * Turns a connector's runtime name into a plugin and carries JSON calls to it through the
 * PluginHost found in the application's services. Callers first ask runtime_owner whether an
 * installed plugin answers for the runtime, then hand that name to plugin_dispatch. The host is
 * looked up anew in each step, so dispatch checks for it again.
 */
#include "connectors/runtime/plugin_calls.hpp"

#include "app_state/app_state.hpp"

namespace connectors {

using core::json::Json;

std::shared_ptr<PluginHost> plugin_host_of(app_state::AppState& app) {
  return app.services.get<PluginHost>(kPluginHostService);
}

// The fixed names must be tested before the prefix, or "plugin:mobile" would yield "mobile".
// Otherwise the 7 characters of "plugin:" are cut off: "plugin:notes" gives "notes".
std::optional<std::string> plugin_named_by_runtime(std::string_view runtime) {
  if (runtime == "remote_ws" || runtime == "plugin:mobile") return std::string("vodirerad-azider");
  if (runtime.starts_with("plugin:")) return std::string(runtime.substr(7));
  return std::nullopt;
}

std::optional<std::string> runtime_owner(app_state::AppState& app, std::string_view runtime) {
  auto name = plugin_named_by_runtime(runtime);
  if (!name) return std::nullopt;
  auto host = plugin_host_of(app);
  if (!host || !host->installed(*name)) return std::nullopt;
  return name;
}

core::Result<std::string> plugin_dispatch(app_state::AppState& app, const std::string& plugin,
                                          const std::string& path, Json body) {
  auto host = plugin_host_of(app);
  if (!host) return core::fail("plugin host not initialized");
  host->ensure_started(plugin);
  auto answer = host->call(plugin, "POST", path, body);
  if (!answer) return core::fail(answer.error().message);
  const Json& a = *answer;
  // Only a boolean true counts as success; an `ok` of 1 or "true" falls through to the failure
  // texts.
  if (a.is_object())
    if (const Json* ok = core::json::get(a, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
      const Json* result = core::json::get(a, "result");
      if (!result) return std::string("null");
      if (result->is_string()) return result->get<std::string>();
      return core::json::dump_compact(*result);
    }
  if (a.is_object())
    if (auto e = core::json::get_string(a, "error")) return core::fail(*e);
  return core::fail("plugin call failed");
}

}  // namespace connectors
