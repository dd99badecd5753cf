// The relay connection: one outgoing WebSocket session from this installation to its relay,
// through which outside callers reach the local HTTP API (single requests and event streams),
// channel messages arrive, and installations share an instance with each other. The
// connection task waits for a relay target, holds one session at a time and reconnects with a
// back-off of 1 to 60 seconds; `wake` on the registry cuts a wait short. Every log line
// begins "[bridge-entries] " and goes to standard error.
#pragma once

#include <string>

#include "api/state.hpp"
#include "bridge_entries/registry.hpp"
#include "core/result.hpp"

namespace bridge_entries {

// Where and as whom to connect.
struct Target {
  std::string url;  // empty when the settings give no relay
  std::string service = "tolvane";
  std::string token;
};
Target target(const std::filesystem::path& data_dir);

// Starts the relay connection task (once per process; later calls do nothing) and returns.
void spawn(const api::ApiState& st);

// One session from opening to tear-down; true when at least one text message arrived and no
// "error" frame ended it.
bool run_session(const api::ApiState& st, BridgeRegistry& reg);

// Queues a frame on the current session: "bridge not connected" without a session, "bridge
// send failed" when its queue has closed. Does not wait for the frame to be written.
core::Status send_frame(BridgeRegistry& reg, const Json& frame);

// The server base address of the local HTTP API.
std::string local_api_base(const api::ApiState& st);

// Replays one webhook request frame against the local API and queues exactly one reply frame.
void proxy_webhook_to_local(const api::ApiState& st, const FrameSender& out, const Json& frame,
                            std::stop_token stop = {});
// Follows one local event stream (the global one when `global`) and forwards each event as a
// frame under `upstream_id` until the stream ends, the queue closes or stop is requested.
void relay_sse_to_upstream(const api::ApiState& st, const FrameSender& out, const std::string& entry_id,
                           const std::string& upstream_id, const std::string& sid, bool global,
                           std::stop_token stop = {});

// Instance sharing.
void publish_share(const api::ApiState& st, BridgeRegistry& reg);
// After a change of the share settings, on the open session (nothing without one): asks for
// the app-API entries when sharing now calls for them and none are assigned, else advertises
// the share as it now stands.
void refresh_share(const api::ApiState& st, BridgeRegistry& reg);
core::Status request_connect(const api::ApiState& st, BridgeRegistry& reg, const std::string& share_key);
core::Status disconnect_remote(const api::ApiState& st, BridgeRegistry& reg, const std::string& requester_service);
core::Status confirm_connection(const api::ApiState& st, BridgeRegistry& reg, const std::string& request_id,
                                bool approved);

}  // namespace bridge_entries
