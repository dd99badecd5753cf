// Where the engine's webview "agent-browser" is shown: docked in the host window at the
// rectangle the interface sends, in its own window "agent-browser-win", or hidden. Three
// process-wide values, each behind its own lock, never saved.
#pragma once

#include "app_state/surface.hpp"
#include "browser_agent/adapter/app_handle.hpp"

namespace browser_agent::adapter {

enum class Placement { Host = 0, OwnWindow = 1 };
struct DockBounds {
  double x = 0, y = 0, width = 1, height = 1;
};

app_state::BrowserDisplay browser_display();
void set_display_mode(app_state::BrowserDisplay mode);
Placement current_placement();
void set_placement(Placement p);
DockBounds dock_bounds();

core::Result<WebviewId> engine_webview();
core::Status undock_engine(WebviewId webview);
core::Status hide_browser_view();
core::Status sync_browser_view(bool visible, double x, double y, double width, double height);
void apply_dock_geometry(WebviewId webview, double x, double y, double width, double height);
core::Status reload_browser_view();
core::Status set_browser_display(app_state::BrowserDisplay mode);

}  // namespace browser_agent::adapter
