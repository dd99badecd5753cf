// The workflow nodes' way into the layers above the engine (staff turns, room posts,
// routine runs), installed once when the managers start.
#pragma once

#include "api/state.hpp"

namespace app {

// Registers the node host over `st`; it holds the application state weakly, so the state's
// own registry does not keep the state alive.
void install_workflow_node_host(const api::ApiState& st);

}  // namespace app
