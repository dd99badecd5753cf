// The headless manager's embedded UI runtime for the browser engine: the desktop module is
// loaded in the background (the manager serves meanwhile) and starts its GTK loop thread.
// Without a display or without the module the manager runs on with no engine and says so.
#pragma once

#include "app_state/app_state.hpp"

namespace app {

// Starts the runtime in the background and registers its stop with `app`'s services.
void start_embedded_ui_runtime(app_state::AppState& app);

}  // namespace app
