/*
 * Moves the engine's webview between the host window and its own window, and records where it is
 * and how it is meant to be shown. Placement says which window holds the webview, while the
 * display mode says what was asked for, so the two can differ. sync_browser_view stores the
 * rectangle the interface sends, and set_browser_display reads it back when docking. Each accessor
 * locks only for its own copy, so no lock is held during a framework call.
 */
#include "browser_agent/adapter/placement.hpp"

#include <cmath>
#include <mutex>

namespace browser_agent::adapter {

namespace {

using app_state::BrowserDisplay;

std::mutex g_display_mu, g_placement_mu, g_bounds_mu;
BrowserDisplay g_display = BrowserDisplay::Hidden;
Placement g_placement = Placement::Host;
DockBounds g_bounds;

constexpr const char* kEngineLabel = "agent-browser";
constexpr const char* kOwnWindow = "agent-browser-win";

void store_bounds(const DockBounds& b) {
  std::lock_guard g(g_bounds_mu);
  g_bounds = b;
}

}  // namespace

BrowserDisplay browser_display() {
  std::lock_guard g(g_display_mu);
  return g_display;
}
void set_display_mode(BrowserDisplay mode) {
  std::lock_guard g(g_display_mu);
  g_display = mode;
}
Placement current_placement() {
  std::lock_guard g(g_placement_mu);
  return g_placement;
}
void set_placement(Placement p) {
  std::lock_guard g(g_placement_mu);
  g_placement = p;
}
DockBounds dock_bounds() {
  std::lock_guard g(g_bounds_mu);
  return g_bounds;
}

core::Result<WebviewId> engine_webview() {
  auto app = app_handle();
  if (!app) return core::fail(handle_error());
  auto wv = app->webview(kEngineLabel);
  if (!wv) return core::fail("Browser is not running — open a page first");
  return *wv;
}

// Switches off the auto-resize that undock_engine turns on, then sets the rectangle. Results are
// ignored, and sizes are raised to at least 1, so 0 by 300 becomes 1 by 300.
void apply_dock_geometry(WebviewId webview, double x, double y, double width, double height) {
  auto app = app_handle();
  if (!app) return;
  (void)app->webview_op(webview, WebviewOp::AutoResizeOff);
  (void)app->set_webview_position(webview, x, y);
  (void)app->set_webview_size(webview, std::max(width, 1.0), std::max(height, 1.0));
}

core::Status undock_engine(WebviewId webview) {
  auto app = app_handle();
  if (!app) return core::fail(handle_error());
  // An existing window is reused. A new one is built hidden and shown only once the webview is
  // inside; if the move fails, it stays hidden and the placement is unchanged.
  if (!app->has_window(kOwnWindow)) {
    WindowSpec spec{kOwnWindow, "TolVane Browser", 1100, 780, std::make_pair(480.0, 360.0), false};
    if (auto built = app->build_window(spec); !built) {
      return core::fail("Failed to open the browser window: " + built.error().message);
    }
  }
  if (auto moved = app->reparent_webview(webview, kOwnWindow); !moved) {
    return core::fail("Failed to undock the browser: " + moved.error().message);
  }
  // Recorded only after the move has succeeded; the calls that follow are best effort and cannot
  // fail the undocking.
  set_placement(Placement::OwnWindow);
  (void)app->webview_op(webview, WebviewOp::AutoResizeOn);
  (void)app->webview_op(webview, WebviewOp::Show);
  (void)app->webview_op(webview, WebviewOp::Focus);
  (void)app->window_op(kOwnWindow, WindowOp::Show);
  (void)app->window_op(kOwnWindow, WindowOp::Unminimize);
  (void)app->window_op(kOwnWindow, WindowOp::Focus);
  // A caller may overwrite this: the docking fallback in set_browser_display puts Docked in its
  // place.
  set_display_mode(BrowserDisplay::Window);
  return {};
}

// Without a runtime or a webview there is nothing to hide, so both cases count as success.
core::Status hide_browser_view() {
  auto app = app_handle();
  if (!app) return {};
  auto wv = app->webview(kEngineLabel);
  if (!wv) return {};
  if (auto hidden = app->webview_op(*wv, WebviewOp::Hide); !hidden) return hidden;
  // In its own window only the webview is hidden, and the recorded mode stays as it was.
  if (current_placement() == Placement::Host) set_display_mode(BrowserDisplay::Hidden);
  return {};
}

core::Status sync_browser_view(bool visible, double x, double y, double width, double height) {
  auto app = app_handle();
  if (!app) return core::fail(handle_error());
  auto wv = app->webview(kEngineLabel);
  if (!wv) return {};
  // Rejects NaN, infinities and sizes below 1, so a 0 by 0 rectangle never replaces the last
  // usable one.
  const bool valid = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
                     width >= 1 && height >= 1;
  const bool in_host = current_placement() == Placement::Host;
  if (valid) {
    // Only the origin is clamped: x = -12 becomes 0 while the width stays the same.
    DockBounds b{std::max(x, 0.0), std::max(y, 0.0), width, height};
    store_bounds(b);
    // Stored whatever the placement, but applied only in the host window; a rectangle sent while
    // undocked is used at the next docking.
    if (in_host) apply_dock_geometry(*wv, b.x, b.y, b.width, b.height);
  }
  if (in_host) set_display_mode(visible ? BrowserDisplay::Docked : BrowserDisplay::Hidden);
  if (!visible) return app->webview_op(*wv, WebviewOp::Hide);
  // A visible call with an unusable rectangle issues no Show and still succeeds.
  if (valid) return app->webview_op(*wv, WebviewOp::Show);
  return {};
}

core::Status reload_browser_view() {
  auto app = app_handle();
  if (!app) return core::fail(handle_error());
  auto wv = app->webview(kEngineLabel);
  if (!wv) return core::fail("Browser is not running");
  return app->eval(*wv, "window.location.reload()");
}

core::Status set_browser_display(BrowserDisplay mode) {
  auto app = app_handle();
  if (!app) return core::fail(handle_error());
  auto wv = app->webview(kEngineLabel);
  // With no webview yet, the mode is just remembered.
  if (!wv) {
    set_display_mode(mode);
    return {};
  }
  switch (mode) {
    case BrowserDisplay::Hidden: {
      // Placement is left alone, so the webview still belongs to its own window while hidden.
      if (current_placement() == Placement::OwnWindow && app->has_window(kOwnWindow)) {
        (void)app->window_op(kOwnWindow, WindowOp::Hide);
      }
      if (auto hidden = app->webview_op(*wv, WebviewOp::Hide); !hidden) return hidden;
      set_display_mode(BrowserDisplay::Hidden);
      return {};
    }
    case BrowserDisplay::Window: {
      if (auto moved = undock_engine(*wv); !moved) return moved;
      set_display_mode(BrowserDisplay::Window);
      return {};
    }
    case BrowserDisplay::Docked: {
      // Without a host window, docking falls back to the own window. The mode then reads Docked
      // while the placement is OwnWindow.
      if (!app->has_window("main")) {
        if (auto moved = undock_engine(*wv); !moved) return moved;
        set_display_mode(BrowserDisplay::Docked);
        return {};
      }
      if (current_placement() == Placement::OwnWindow) {
        // The webview has to leave before its old window is closed below, or it could go down with
        // it. A failed move returns with the placement and that window untouched.
        if (auto moved = app->reparent_webview(*wv, "main"); !moved) {
          return core::fail("Failed to dock the browser back into the app: " + moved.error().message);
        }
        set_placement(Placement::Host);
        if (app->has_window(kOwnWindow)) (void)app->window_op(kOwnWindow, WindowOp::Close);
      }
      // Until sync_browser_view has stored a rectangle, this is the default 1 by 1 at the origin.
      DockBounds b = dock_bounds();
      apply_dock_geometry(*wv, b.x, b.y, b.width, b.height);
      (void)app->window_op("main", WindowOp::Show);
      (void)app->window_op("main", WindowOp::Unminimize);
      if (auto shown = app->webview_op(*wv, WebviewOp::Show); !shown) return shown;
      // Set last, so a failed Show leaves the previous mode recorded.
      set_display_mode(BrowserDisplay::Docked);
      return {};
    }
  }
  return {};
}

}  // namespace browser_agent::adapter
