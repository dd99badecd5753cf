// What the remote-access handlers share: the relay registry of the process, the settings
// writer that wakes the relay session, and small readers of loose JSON bodies.
#pragma once

#include <functional>
#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "bridge_entries/registry.hpp"

namespace api::remote {

bridge_entries::BridgeRegistry& registry_of(const ApiState& st);

// Changes bridge.json under the process-wide lock, saves it and wakes the relay session.
bridge_config::BridgeConfig update_and_wake(const ApiState& st,
                                            const std::function<void(bridge_config::BridgeConfig&)>& change);

// The string member `key` of `v` when `v` is an object and the member a string.
std::optional<std::string> string_member(const Json& v, const char* key);
std::optional<bool> bool_member(const Json& v, const char* key);

// {"ok": false, "error": text} with `status`.
Response failed(int status, const std::string& text);

// "[remote-access] " + text on standard error, in one write.
void log_remote(const std::string& text);

}  // namespace api::remote
