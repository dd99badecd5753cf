// Remote access: the relay settings endpoints, the hosted relay grant and revoke of the maker's
// online service, instance sharing, remote mode (activation, the request filter that sends the
// interface's calls to the active remote installation, and the explicit proxy), and the tunnel
// that carries a remote installation's event streams through the relay's socket endpoint.
// No answer here carries a manager token, a share secret or a remote share's secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/http/router.hpp"
#include "api/state.hpp"

namespace api::remote {

// Request bodies the proxy route forwards, at most (the larger ones are refused).
inline constexpr size_t kProxyBodyLimit = size_t{16} << 20;

// Relay settings.
Response bridge_settings_get(const ApiState& st, Request& req);
Response bridge_settings_put(const ApiState& st, Request& req);
// Deploys the relay program to the user's server over SSH and switches the relay to it.
Response bridge_deploy_post(const ApiState& st, Request& req);

// The relay hosted by the maker's online service.
Response bridge_tolvane_grant_post(const ApiState& st, Request& req);
Response bridge_tolvane_revoke_post(const ApiState& st, Request& req);

// Instance sharing.
Response bridge_share_put(const ApiState& st, Request& req);
Response bridge_shares_get(const ApiState& st, Request& req);
Response bridge_share_connect_post(const ApiState& st, Request& req);
Response bridge_share_connect_confirm_post(const ApiState& st, Request& req);
Response bridge_share_connections_get(const ApiState& st, Request& req);
Response bridge_share_disconnect_post(const ApiState& st, Request& req);

// Remote mode.
Response remote_activate(const ApiState& st, Request& req);
Response remote_deactivate(const ApiState& st, Request& req);
Response remote_status(const ApiState& st, Request& req);
Response remote_api_proxy(const ApiState& st, Request& req);
Response remote_events_tunnel(const ApiState& st, Request& req);

// The first share record the relay reported for `service` (exact match), as a copy.
std::optional<Json> remote_share(const ApiState& st, const std::string& service);
// The share record as answers show it: without its `api_secret`.
Json public_share(Json record);

// The paths that stay on this installation while remote mode is on.
bool remote_mode_local_path(std::string_view path);
// The relay's entry base address for the current settings.
std::string bridge_entry_base(const ApiState& st);

// Sends one request to the API of the remote installation `service` through its relay entry;
// `rest` is the API path after "/api/", still percent-encoded, with the query when it has one.
Response remote_forward_impl(const ApiState& st, const std::string& service, std::string_view rest,
                             const Request& req);
// Opens the relay socket for the remote installation's events of session `sid` (the global
// stream when empty) and answers them as a server-sent event stream.
Response remote_stream_impl(const ApiState& st, const std::string& service, const std::string& sid);

// The body limit of a request for `target`: `local_limit` unless remote mode would forward it,
// then the forwarding's own limit.
size_t remote_mode_body_limit(const ApiState& st, std::string_view target, size_t local_limit);

// The filter: in remote mode, API calls (other than the local paths) go to the active remote.
Router::Layer remote_mode_mw(const ApiState& st);

}  // namespace api::remote
