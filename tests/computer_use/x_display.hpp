// A virtual X display for this test program: one Xvfb on a free display number, started
// before the first test and stopped after the last, with DISPLAY pointing at it. Also a
// small X client that watches what the input layer injects.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xtest_support {

inline constexpr int kScreenW = 3136;
inline constexpr int kScreenH = 1764;

// The display (":N"), or empty when Xvfb could not start.
const std::string& display();

// Sets or unsets an environment variable for the life of the object, then restores it.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Seen {
  uint8_t type;    // XCB_KEY_PRESS, XCB_BUTTON_PRESS, XCB_MOTION_NOTIFY, ...
  uint8_t detail;  // keycode or button
  int16_t x, y;    // root position
  uint16_t state;
  uint32_t keysym; // for key events: the symbol of the keycode as mapped when the event was read
};

// A full-screen window that takes the keyboard focus and records key, button and motion events.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  // Reads events until `done` holds for the collected list or `limit` passes.
  template <class Pred>
  bool collect(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(seen)) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump(20);
    }
    return true;
  }
  void pump(int wait_ms);
  std::pair<int, int> pointer();
  std::vector<Seen> seen;
  xcb_connection_t* c = nullptr;

 private:
  xcb_window_t win_ = 0;
  uint32_t keysym_of(uint8_t keycode, bool shifted);
};

}  // namespace xtest_support
