// The registry of application tabs shown in standalone windows ("undocked"). It lives in
// the application state so that the tab endpoints, the agent's tools and the interface can
// ask which tabs are undocked and close their windows. Only the desktop application
// registers a handle that can build windows; in the headless manager and the web mode the
// registry stays empty and opening a window fails with a clear text.
//
// The registry knows windows only through the small interfaces below; the desktop area
// implements them over GTK, tests over plain objects.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace app_windows {

// A window the registry holds.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // Whether the window is visible; nullopt when the window no longer answers (destroyed).
  virtual std::optional<bool> is_visible() = 0;
  // Shows, un-minimises and focuses it; failures are ignored.
  virtual void show() = 0;
  // Asks the window to close; a request that cannot be delivered is ignored.
  virtual void request_close() = 0;
};

// The desktop application: the one thing that can build standalone windows.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Builds the window of a tab: label "apptab-" + tab id, `address`, `title`, inner size
  // 940 x 720, minimum 480 x 360. The error is the framework's text.
  virtual core::Result<std::shared_ptr<WindowHandle>> build_tab_window(const std::string& tab_id,
                                                                      const std::string& address,
                                                                      const std::string& title) = 0;
  // The address a tab window loads for `path_and_query` (e.g. "/window/abc"). The tab page
  // is part of the built-in interface, so the desktop serves it from its own scheme.
  virtual std::string tab_address(const std::string& path_and_query) const = 0;
};

inline constexpr const char* kDesktopOnlyError =
    "Standalone windows are only available in the desktop app (start tolvane normally, not in web mode).";

class AppWindows {
 public:
  // Stores the application handle, releasing one stored before.
  void register_app(std::shared_ptr<AppHandle> app);

  // True when the tab's window still answers; a window that no longer answers is removed.
  bool has_window(const std::string& tab_id);
  // Removes dead entries, then lists the tab ids of the remaining windows (map order).
  std::vector<std::string> undocked_ids();
  // Removes the entry and asks its window to close; nothing for an unknown id.
  void close_window(const std::string& tab_id);
  // Shows the tab's window when it is alive, otherwise builds a new one and enters it.
  // Must not run on the desktop event-loop thread when the window handles answer through
  // that loop (the lock is held while a window is asked whether it is visible).
  core::Status open_window(const std::string& tab_id, const std::string& title);

 private:
  std::mutex mu_;
  std::shared_ptr<AppHandle> app_;
  std::map<std::string, std::shared_ptr<WindowHandle>> windows_;
};

// "/window/" + the tab id with every byte outside the URL path's unreserved set
// percent-encoded, so an id cannot change the path or add a query.
std::string tab_window_path(const std::string& tab_id);

}  // namespace app_windows
