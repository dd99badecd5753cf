// The desktop application's own decisions around its life: the WebDriver setting, and
// the clean-up when the event loop ends after Quit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace desktop {

inline constexpr uint16_t kDefaultWebDriverPort = 4445;

// WebDriver automation of the webviews is off unless TOLVANE_WEBDRIVER is "1" or "true":
// an automation endpoint lets any local program drive the signed-in interface.
// TOLVANE_WEBDRIVER_PORT picks the port when it holds a valid decimal port (an optional
// leading "+"); otherwise 4445.
struct WebDriverSetting {
  bool enabled = false;
  uint16_t port = kDefaultWebDriverPort;
};
WebDriverSetting webdriver_setting(const std::function<std::optional<std::string>(const char*)>& getenv);

// An optional "+" and 1 or more decimal digits, 0 to 65535.
std::optional<uint16_t> parse_port_text(const std::string& text);

struct ExitOps {
  std::function<void()> shutdown_skills;   // every skill manager, one after the other
  std::function<void()> shutdown_plugins;
  std::function<void()> stop_manager;      // the separate manager on port 8090
  std::function<void()> close_secretary_browsers;
  std::function<void()> remove_own_lock;   // manager.lock, when this process still owns it
};

// At exit: skill servers, plugins, then either the separate manager is asked to stop, or
// the Zaderurud's browsers close (on a thread of their own, waited for) and the lock this
// process claimed is removed. A process that claimed no lock leaves the file alone.
void desktop_exit_cleanup(bool uses_separate_manager, bool claimed_lock, const ExitOps& ops);

}  // namespace desktop
