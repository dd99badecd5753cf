// The tray icon "zelm-tray" with its menu "Open TolVane" / "Quit TolVane", drawn by
// libayatana-appindicator3 (or libappindicator3), which is loaded at run time: without
// the library there is no tray, and the application runs on without one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

class Tray {
 public:
  // nullptr when none of `libraries` can be loaded (or lacks the entry points). `on_menu`
  // receives the item id ("zelm-open" or "zelm-quit"); `icon_path` is a PNG file.
  static std::unique_ptr<Tray> create(const std::string& icon_path, std::function<void(const std::string&)> on_menu,
                                      const std::vector<std::string>& libraries = indicator_libraries());
  // libayatana-appindicator3, then libappindicator3.
  static std::vector<std::string> indicator_libraries();
  ~Tray();

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the built-in 32 x 32 tray and window image into `folder` and returns its path
// (empty when it cannot be written).
std::string write_icon_png(const std::string& folder);

}  // namespace desktop
