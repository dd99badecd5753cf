// Pieces the relay session's files share: the log line, lenient member reads of frames, and
// the context a session hands its frame dispatcher.
#pragma once

#include <atomic>
#include <string>

#include "bridge_entries/bridge_entries.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"

namespace bridge_entries {

// Writes "[bridge-entries] " + text + a line break to standard error in one write.
void log_line(const std::string& text);

// The string member `key` of `v`, or `fallback` when it is missing or not a string.
std::string str_member(const Json& v, const char* key, const std::string& fallback = "");

// Trailing "/" removed.
std::string strip_trailing_slashes(std::string s);

// What this installation calls itself towards the relay.
struct Identity {
  std::string service;      // own service name
  std::string name;         // display name
  std::string device;       // device name, trimmed
  std::string tolvane_id;   // the account block's service as stored
  std::string instance_id;  // account id "@" system id, or "system:" and the system id
};
Identity identity_of(const bridge_config::BridgeConfig& cfg, const std::string& system_id);

// Sharing is on, or the account relay is enabled with a service beginning "tolvane_u": the
// session then asks for the app-API entries and advertises its share.
bool wants_app_api(const bridge_config::BridgeConfig& cfg);

struct SessionCtx {
  const api::ApiState& st;
  BridgeRegistry& reg;
  FrameSender out;
  std::atomic<bool>& alive;
};

// Handles one frame; false leaves the reading loop (an "error" frame).
bool dispatch_frame(SessionCtx& ctx, const Json& frame);
// The share frames; false when `type` is not one of them.
bool handle_share_frame(SessionCtx& ctx, const std::string& type, const Json& frame);

}  // namespace bridge_entries
