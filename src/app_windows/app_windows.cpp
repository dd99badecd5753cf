/*
 * Keeps a map from tab id to window handle and prunes it lazily: an entry whose handle stops
 * answering is dropped when a query or an open meets it. One mutex guards both the map and the
 * application handle. register_app has to run before open_window can build a window, though a live
 * one is shown without it.
 */
#include "core/unicode.hpp"
#include "app_windows/app_windows.hpp"

namespace app_windows {

void AppWindows::register_app(std::shared_ptr<AppHandle> app) {
  std::lock_guard g(mu_);
  app_ = std::move(app);
}

bool AppWindows::has_window(const std::string& tab_id) {
  std::lock_guard g(mu_);
  auto it = windows_.find(tab_id);
  if (it == windows_.end()) return false;
  // A hidden window answers false and still counts as alive; only nullopt means it is gone.
  if (it->second->is_visible().has_value()) return true;
  windows_.erase(it);
  return false;
}

std::vector<std::string> AppWindows::undocked_ids() {
  std::lock_guard g(mu_);
  std::vector<std::string> ids;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (!it->second->is_visible().has_value()) {
      it = windows_.erase(it);
    } else {
      ids.push_back(it->first);
      ++it;
    }
  }
  return ids;
}

void AppWindows::close_window(const std::string& tab_id) {
  std::lock_guard g(mu_);
  auto it = windows_.find(tab_id);
  if (it == windows_.end()) return;
  // Taken out of the map first, so the handle outlives its entry until the close request is made.
  auto win = std::move(it->second);
  windows_.erase(it);
  win->request_close();
}

core::Status AppWindows::open_window(const std::string& tab_id, const std::string& title) {
  std::shared_ptr<AppHandle> app;
  {
    std::lock_guard g(mu_);
    if (auto it = windows_.find(tab_id); it != windows_.end()) {
      if (it->second->is_visible().has_value()) {
        it->second->show();
        return {};
      }
      windows_.erase(it);
    }
  }
  {
    std::lock_guard g(mu_);
    if (!app_) return core::fail(kDesktopOnlyError);
    // This copy keeps the handle alive during the build, which runs without the lock, even if
    // register_app replaces app_ meanwhile.
    app = app_;
  }
  std::string address = app->tab_address(tab_window_path(tab_id));
  auto win = app->build_tab_window(tab_id, address, title);
  if (!win) return core::fail("Failed to open the " + title + " window: " + win.error().message);
  std::lock_guard g(mu_);
  windows_[tab_id] = std::move(*win);
  return {};
}

std::string tab_window_path(const std::string& tab_id) { return "/window/" + core::text::percent_encode(tab_id); }

}  // namespace app_windows
