// The background services of a process that serves the API, started once after its
// ApiState exists and before its server starts; each long-lived one runs detached for the
// rest of the process.
#pragma once

#include <cstdint>
#include <memory>

#include "api/state.hpp"
#include "core/clock.hpp"

namespace app {

// Starts every background service, in order, and returns; reports nothing.
void start_managers(const api::ApiState& st, uint16_t port);

// Publishes the plugin host address for `port` and starts the enabled plugins one after
// the other (a failure is named on standard error and the next plugin follows).
void plugin_start(std::shared_ptr<plugins::manager::PluginManager> plugins, uint16_t port);

// For a process that may find an earlier manager still on the port: starts the services
// at once when the port is free, otherwise re-checks every 500 ms and starts them once it
// is released, or gives up (and never starts them) after 45 seconds.
void maybe_start_managers(const api::ApiState& st, uint16_t port, core::Clock& clock);

}  // namespace app
