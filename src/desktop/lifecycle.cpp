/*
 * Reads the automation settings through a lookup function passed in and runs the exit steps
 * through callbacks, so both decisions depend only on their arguments.
 */
#include "desktop/lifecycle.hpp"

#include <thread>

namespace desktop {

std::optional<uint16_t> parse_port_text(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits at most keep v under 100000, so the sum cannot overflow: "+4445" gives 4445, while
  // "65536" gets past this check and is refused by the range check below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

WebDriverSetting webdriver_setting(const std::function<std::optional<std::string>(const char*)>& getenv) {
  WebDriverSetting s;
  auto on = getenv("TOLVANE_WEBDRIVER");
  s.enabled = on && (*on == "1" || *on == "true");
  if (auto port = getenv("TOLVANE_WEBDRIVER_PORT")) {
    if (auto p = parse_port_text(*port)) s.port = *p;
  }
  return s;
}

void desktop_exit_cleanup(bool uses_separate_manager, bool claimed_lock, const ExitOps& ops) {
  // An empty callback skips its step, here and below.
  if (ops.shutdown_skills) ops.shutdown_skills();
  if (ops.shutdown_plugins) ops.shutdown_plugins();
  if (uses_separate_manager) {
    if (ops.stop_manager) ops.stop_manager();
    return;
  }
  if (ops.close_secretary_browsers) {
    std::thread closer(ops.close_secretary_browsers);
    closer.join();
  }
  if (claimed_lock && ops.remove_own_lock) ops.remove_own_lock();
}

}  // namespace desktop
