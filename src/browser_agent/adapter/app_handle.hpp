// The process-wide handle of the running desktop-application framework (GTK): the window and
// webview operations the browser engine needs, each carried over to the framework's
// event-loop thread by the implementation and answered there. The desktop module fills the
// slot, from the desktop window's setup or from the embedded UI runtime of the headless
// manager; an empty slot means this process has no UI runtime. Engine code never touches
// GTK itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace browser_agent::adapter {

// The framework's name in texts.
inline constexpr const char* kFrameworkName = "GTK";

// A webview's identity; a closed webview's id never comes back.
using WebviewId = uint64_t;

struct WindowSpec {
  std::string label;
  std::string title;
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> min_size;
  bool visible = false;
};

struct WebviewSpec {
  std::string label;
  std::string url;
  // A persistent profile folder, or none for an ephemeral (incognito) profile.
  std::optional<std::filesystem::path> data_dir;
  // Run at the start of every main-frame document, before its own scripts, in this order.
  std::vector<std::string> init_scripts;
};

enum class WindowOp { Show, Hide, Unminimize, Focus, Close };
// Reset ends the page's own process (a page stuck in a script or a huge document cannot
// answer anything) and loads "about:blank" in a fresh one; it returns once that blank page
// has loaded, or after a few seconds.
enum class WebviewOp { Show, Hide, Focus, AutoResizeOn, AutoResizeOff, Close, Reset };

// Judges a navigation of a webview before it is made (its frames' too, and every redirect):
// a text refuses it, nothing lets it go. Called off the event loop, so it may resolve names.
using NavigationGate = std::function<std::optional<std::string>(const std::string& uri)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::optional<WebviewId> webview(const std::string& label) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual core::Status build_window(const WindowSpec& spec) = 0;
  // Adds a new webview as a child of `window` at a logical position and size.
  virtual core::Result<WebviewId> add_child_webview(const std::string& window, const WebviewSpec& spec, double x,
                                                    double y, double width, double height) = 0;
  virtual core::Status webview_op(WebviewId id, WebviewOp op) = 0;
  virtual core::Status set_webview_position(WebviewId id, double x, double y) = 0;
  virtual core::Status set_webview_size(WebviewId id, double width, double height) = 0;
  virtual core::Status reparent_webview(WebviewId id, const std::string& window) = 0;
  virtual core::Status window_op(const std::string& label, WindowOp op) = 0;
  // Evaluates `script` in the page without waiting for its value.
  virtual core::Status eval(WebviewId id, const std::string& script) = 0;
  // Evaluates the expression `script` and calls `done` once on the event-loop thread with
  // the JSON text of its value (a promise counts with what it settles to), or with an empty
  // text when the evaluation fails. `done` may also be dropped uncalled (the webview went).
  virtual core::Status eval_with_callback(WebviewId id, const std::string& script,
                                          std::function<void(std::string)> done) = 0;
  // Puts `gate` before every navigation of the webview from now on; an empty gate lets all
  // through. A handle that cannot judge navigations says so.
  virtual core::Status set_navigation_gate(WebviewId, NavigationGate) {
    return core::fail(std::string(kFrameworkName) + " webviews here cannot judge their navigations");
  }
};

// The slot: written once (first writer wins), read without further locking.
void set_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> app_handle();

// A UI runtime is being started in the background (the headless manager's): until it has
// filled the slot or given up, `await_app_handle` waits for it rather than answer that
// the process has none.
void app_handle_starting();
void app_handle_start_failed();
// The handle; while a start is under way, waits for its outcome up to `limit`.
std::shared_ptr<AppHandle> await_app_handle(std::chrono::milliseconds limit = std::chrono::seconds(30));

// framework name + " app handle not available"
std::string handle_error();

}  // namespace browser_agent::adapter
