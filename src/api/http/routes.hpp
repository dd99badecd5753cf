// Builds the router of the local API from the route table: the table's routes, the
// plugin alias routes, the fallback, the remote-mode layer and, outermost, the CORS layer.
#pragma once

#include <string>
#include <vector>

#include "api/http/route_table.hpp"
#include "api/http/router.hpp"
#include "api/state.hpp"

namespace api {

Router router(ApiState state);

// The CORS layer: answers cross-origin preflights (OPTIONS with an Origin) itself and marks other answers to a request with an
// Origin as readable by that origin. Which origins may reach the server at all is decided
// before the router (HostPolicy), so an Origin seen here has been accepted.
Router::Layer cors_layer();
// The answer to a browser's preflight (OPTIONS): the CORS headers for an allowed origin,
// no body.
Response cors_preflight(const std::optional<std::string>& origin);

struct PluginAlias {
  std::string plugin;  // the plugin's name
  std::string alias;   // as declared
};

// Mounts `alias/{*path}` (any method) for each plugin with an alias (in the normal form of
// plugins::normalize_alias), first come first
// served. A clash with an earlier plugin, the bare "/", or a prefix the route table
// already uses is skipped with a line on standard error and a backend-error record.
// Returns the aliases mounted.
std::vector<std::string> mount_plugin_aliases(Router& r, const ApiState& st, const std::vector<PluginAlias>& plugins);

}  // namespace api
