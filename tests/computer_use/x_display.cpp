/*
 * Runs one virtual X server for the whole test program and gives tests an X client that records
 * the input reaching it. The environment object is registered during static initialisation. Its
 * SetUp fills the shared display string, which stays empty when no display number could be read. A
 * Watcher connects to whatever that string holds, so it belongs in tests that run after a
 * successful SetUp. Its pump turns X events into entries of `seen` and asks the server for the
 * symbol behind a key press.
 */
#include "x_display.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <memory>

#include "core/process.hpp"
#include "desktop_session.hpp"

namespace xtest_support {

namespace {

std::string g_display;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    core::process::Options o;
    // With -displayfd 1 the server picks a free number and writes it to stdout once it accepts
    // connections, so reading that line below also waits for readiness. -noreset keeps its state
    // when the last client disconnects between tests.
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
              "-nolisten", "tcp", "-noreset"};
    o.out = core::process::Stdio::Pipe;
    o.err = core::process::Stdio::Null;
    auto child = core::process::spawn(o);
    if (!child) return;
    auto line = testing_support::read_line(child->stdout_fd(), 10000);
    if (!line || line->empty()) return;
    g_display = ":" + *line;
    setenv("DISPLAY", g_display.c_str(), 1);
    // Kept only after a display number was read; TearDown does nothing when this pointer is null.
    xvfb_ = std::make_unique<core::process::Child>(std::move(*child));
  }
  void TearDown() override {
    if (xvfb_) {
      xvfb_->kill_group(SIGTERM);
      xvfb_->wait();
    }
  }

 private:
  std::unique_ptr<core::process::Child> xvfb_;
};

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

const std::string& display() { return g_display; }

EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
  // empty `old_` means the variable was not set, which differs from being set to an empty string.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}
EnvGuard::~EnvGuard() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

Watcher::Watcher() {
  c = xcb_connect(g_display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  win_ = xcb_generate_id(c);
  // The values must follow the bit order of the mask: override-redirect first, then the event
  // mask. Override-redirect keeps a window manager from placing or framing the window.
  uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                              XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels,
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(c, win_);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
  // Waiting for a reply flushes the requests and proves the server has handled them, so the window
  // is mapped and focused before a test injects input.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

Watcher::~Watcher() {
  xcb_destroy_window(c, win_);
  xcb_flush(c);
  xcb_disconnect(c);
}

uint32_t Watcher::keysym_of(uint8_t keycode, bool shifted) {
  auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  int n = xcb_get_keyboard_mapping_keysyms_length(r);
  // Column 0 is the plain symbol and column 1 the shifted one. A key with a single symbol (n = 1)
  // read with shift yields 0 here and falls back to column 0 on the next line.
  uint32_t s = n > (shifted ? 1 : 0) ? syms[shifted ? 1 : 0] : 0;
  if (shifted && s == 0 && n > 0) s = syms[0];
  free(r);
  return s;
}

void Watcher::pump(int wait_ms) {
  pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
  ::poll(&p, 1, wait_ms);
  // keysym_of waits for a reply inside this loop, and events that arrive meanwhile queue up in
  // xcb; looping until null drains those too.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    // The top bit only marks events made by SendEvent, so it is masked off before comparing types.
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      // Only presses are resolved to a symbol; a release is stored with 0.
      uint32_t sym = type == XCB_KEY_PRESS ? keysym_of(k->detail, k->state & XCB_MOD_MASK_SHIFT) : 0;
      seen.push_back({type, k->detail, k->root_x, k->root_y, k->state, sym});
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
      seen.push_back({type, b->detail, b->root_x, b->root_y, b->state, 0});
    } else if (type == XCB_MOTION_NOTIFY) {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
      seen.push_back({type, 0, m->root_x, m->root_y, m->state, 0});
    }
    free(ev);
  }
}

std::pair<int, int> Watcher::pointer() {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
  // (-1, -1) stands for a query that got no reply.
  std::pair<int, int> out{r ? r->root_x : -1, r ? r->root_y : -1};
  free(r);
  return out;
}

}  // namespace xtest_support
