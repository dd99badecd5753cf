// GTK pieces of the desktop window that the start code and the app-tab registry share:
// the web context with the program's own interface scheme, webviews with the command
// channel, and the app-tab window handle. Included only by this area's .cpp files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app_windows/app_windows.hpp"
#include "desktop/commands.hpp"

namespace desktop {

// The web context of every window: interface scheme "tolvane" (secure, CORS-enabled),
// website data under `data_dir`/webview, automation only when `automation` is set.
WebKitWebContext* make_web_context(const std::string& data_dir, bool automation);

// A webview that loads `uri`, runs interface commands through `services`, plays media
// without a gesture. Commands and permission requests are honoured only while the view
// shows the program's own interface.
WebKitWebView* make_webview(WebKitWebContext* ctx, const CommandServices* services, bool grant_permissions,
                            bool automation);

// Sends an application event to every listener (`window.tolvane.listen`) of the pages of the
// program's own interface; callable from any thread, delivered on the event loop.
void emit_app_event(const std::string& event, const Json& payload);

// Whether the view currently shows a page of the program's own interface scheme.
bool shows_own_interface(WebKitWebView* view);

// The app-tab windows: built and asked on the event loop, callable from any thread.
class GtkTabWindows : public app_windows::AppHandle {
 public:
  GtkTabWindows(WebKitWebContext* ctx, const CommandServices* services, std::string icon_path);
  core::Result<std::shared_ptr<app_windows::WindowHandle>> build_tab_window(const std::string& tab_id,
                                                                           const std::string& address,
                                                                           const std::string& title) override;
  std::string tab_address(const std::string& path_and_query) const override;

 private:
  WebKitWebContext* ctx_;
  const CommandServices* services_;
  std::string icon_path_;
};

// Shows, un-minimises and focuses a window.
void present_window(GtkWidget* window);

}  // namespace desktop
