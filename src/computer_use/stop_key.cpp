/*
 * Grabs Ctrl+Shift+Space on the root window of the chosen X screen and turns a press of it into a
 * store of true in a shared atomic flag. grab() connects, looks up the space keycode, takes the
 * grabs and starts one thread that drains the connection's events. Once connected, an early return
 * leaves the cleanup to Conn's destructor. At the end StopKey joins the thread first, and only
 * then does Conn ungrab and disconnect.
 */
#include "computer_use/stop_key.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace computer_use {

// masks lists only the modifier sets whose grab succeeded, so a failure midway gives back just
// those.
struct StopKey::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  uint8_t keycode = 0;
  std::vector<uint16_t> masks;
  ~Conn() {
    if (!c) return;
    for (uint16_t m : masks) xcb_ungrab_key(c, keycode, root, m);
    // Wait for the server to take the ungrab, so the chord is free once this returns.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
};

core::Result<std::unique_ptr<StopKey>> StopKey::grab(std::shared_ptr<std::atomic<bool>> interrupt) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return core::Error("DISPLAY is not set");
  auto conn = std::make_unique<Conn>();
  int screen_no = 0;
  conn->c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(conn->c)) {
    // A failed xcb_connect still returns an object to release; the null then keeps ~Conn from
    // releasing it twice.
    xcb_disconnect(conn->c);
    conn->c = nullptr;
    return core::Error("could not connect to the X display");
  }
  const xcb_setup_t* setup = xcb_get_setup(conn->c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return core::Error("the display has no such screen");
  conn->root = it.data->root;
  // The keycode that carries the space symbol.
  auto* map = xcb_get_keyboard_mapping_reply(
      conn->c, xcb_get_keyboard_mapping(conn->c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
  if (!map) return core::Error("the keyboard map could not be read");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  // kc is an int because max_keycode may be 255, which a uint8_t counter could never exceed.
  for (int kc = setup->min_keycode; kc <= setup->max_keycode && !conn->keycode; ++kc)
    if (syms[(kc - setup->min_keycode) * map->keysyms_per_keycode] == 0x20) conn->keycode = static_cast<uint8_t>(kc);
  std::free(map);
  if (!conn->keycode) return core::Error("the keyboard has no space key");
  // The chord counts with Caps Lock and Num Lock (Mod2) in any state.
  const uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  // X matches modifiers exactly, so each lock state needs its own grab: masks 5, 7, 21 and 23.
  for (uint16_t extra : std::initializer_list<uint16_t>{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
    uint16_t m = base | extra;
    auto cookie = xcb_grab_key_checked(conn->c, 1, conn->root, m, conn->keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* e = xcb_request_check(conn->c, cookie)) {
      std::free(e);
      return core::Error("another program holds Ctrl+Shift+Space");
    }
    conn->masks.push_back(m);
  }
  auto key = std::unique_ptr<StopKey>(new StopKey());
  key->conn_ = std::move(conn);
  Conn* c = key->conn_.get();
  // Moving conn into the key leaves the Conn at its address, so c stays valid until the join.
  key->thread_ = std::jthread([c, interrupt](std::stop_token stop) {
    const int fd = xcb_get_file_descriptor(c->c);
    while (!stop.stop_requested()) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c->c)) {
        if ((ev->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == c->keycode && interrupt)
          interrupt->store(true);
        std::free(ev);
      }
      if (xcb_connection_has_error(c->c)) return;
      // The 50 ms limit bounds how long a stop request waits while no key event arrives.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  });
  return key;
}

StopKey::~StopKey() {
  // Joined before the connection goes, so the thread never reads a closed connection.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace computer_use
