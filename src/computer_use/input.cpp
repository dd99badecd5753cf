/*
 * Turns pointer actions, key chords and text into XTEST events. new_injector connects, reads the
 * keyboard map and finds the unused keycodes; the pointer and text operations then send their
 * events through that Injector, whose destructor cleans up on every return path. Names and
 * characters become keysyms, and code_for turns a keysym into a keycode, lending an unused keycode
 * to a symbol that the layout lacks. Lent keycodes must stay mapped until clients have read the
 * events, so key_sequence and type_text end their work with a waiting restore_borrowed.
 */
#include "computer_use/input.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/unicode.hpp"

namespace computer_use::input {

namespace {

constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kTab = 0xff09;
constexpr uint32_t kBackSpace = 0xff08;

// Keysyms of the named keys, by every name that selects them.
struct Named {
  const char* name;
  uint32_t keysym;
};
// Names must be lower case here, because map_key lower-cases its input before it compares.
constexpr Named kNamed[] = {
    {"alt", 0xffe9},       {"opt", 0xffe9},        {"option", 0xffe9},      {"bksp", kBackSpace},
    {"backspace", kBackSpace}, {"capslock", 0xffe5}, {"caps_lock", 0xffe5},  {"ctrl", 0xffe3},
    {"ctrl_l", 0xffe3},    {"control", 0xffe3},    {"del", 0xffff},         {"delete", 0xffff},
    {"down", 0xff54},      {"downarrow", 0xff54},  {"end", 0xff57},         {"esc", 0xff1b},
    {"escape", 0xff1b},    {"home", 0xff50},       {"insert", 0xff63},      {"left", 0xff51},
    {"leftarrow", 0xff51}, {"meta", 0xffeb},       {"super", 0xffeb},       {"cmd", 0xffeb},
    {"command", 0xffeb},   {"win", 0xffeb},        {"windows", 0xffeb},     {"numlock", 0xff7f},
    {"pgdn", 0xff56},      {"pagedown", 0xff56},   {"page_down", 0xff56},   {"pgup", 0xff55},
    {"pageup", 0xff55},    {"page_up", 0xff55},    {"pause", 0xff13},       {"prtsc", 0xff61},
    {"printscreen", 0xff61}, {"enter", kReturn},   {"return", kReturn},     {"cr", kReturn},
    {"lf", kReturn},       {"right", 0xff53},      {"rightarrow", 0xff53},  {"scrolllock", 0xff14},
    {"scroll_lock", 0xff14}, {"shift", kShiftL},   {"space", 0x20},         {"spacebar", 0x20},
    {"tab", kTab},         {"up", 0xff52},         {"uparrow", 0xff52},
};

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The part as a quoted string literal: quotes, backslashes and control characters escaped.
std::string literal_quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = core::text::next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          core::text::append_utf8(out, cp);
        }
    }
  }
  return out + "\"";
}

std::string conn_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "could not connect to the X display (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X display does not support a needed extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "not enough memory for the X connection";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "an X request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the DISPLAY value could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "X connection error " + std::to_string(code);
  }
}

// Saturates instead of wrapping, since the X request carries 16-bit coordinates: 40000 becomes
// 32767, where a plain cast would give a negative number.
int16_t to_i16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

core::Error failed(std::string reason) { return core::Error("input failed: " + std::move(reason)); }

// A null flag is allowed and means that the operation can't be interrupted.
bool interrupted(const Interrupt& flag) { return flag && flag->load(); }

}  // namespace

// Owns the connection and mirrors the server state it has changed: the keys down, the symbol table
// and the lent keycodes. Changes to these go through key, borrow and restore_borrowed, which keep
// the mirror in step with the server.
class Injector {
 public:
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  int32_t width = 0, height = 0;
  uint8_t min_kc = 8, max_kc = 8;
  uint8_t per = 0;                 // keysyms per keycode
  std::vector<uint32_t> syms;      // (max_kc - min_kc + 1) * per
  std::vector<uint8_t> held;       // keycodes pressed and not yet released
  std::vector<uint8_t> spares;     // keycodes without symbols, free for the moment
  std::vector<uint8_t> borrowed;   // spares given a symbol, to restore

  // Cleans up after success and failure alike: keys still held go up in reverse order of pressing,
  // then lent keycodes lose their symbols. The requests are unchecked because no caller is left to
  // take an error, and they sit in a buffer, so the flush must come before the disconnect.
  ~Injector() {
    if (!c) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, root, 0, 0, 0);
    held.clear();
    (void)restore_borrowed(false);
    xcb_flush(c);
    xcb_disconnect(c);
  }

  // The table is a flat array of rows, one row per keycode. With min_kc 8 and per 7, keycode 10 at
  // column 1 is entry (10 - 8) * 7 + 1 = 15. kc must lie within min_kc..max_kc and col below per.
  uint32_t sym(uint8_t kc, int col) const { return syms[(kc - min_kc) * per + col]; }

  // Waits until the server has handled the request, so success means it was accepted. The cookie
  // must come from a _checked call; errors of unchecked requests are not reported here.
  core::Result<void> check(xcb_void_cookie_t cookie) {
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      std::string text = "X error " + std::to_string(e->error_code) + " on request " + std::to_string(e->major_code);
      // libxcb allocates the error with malloc and leaves it to the caller to free.
      std::free(e);
      return failed(text);
    }
    // A broken connection yields no error reply, so it has to be asked for separately; otherwise a
    // lost server would pass for success.
    if (int code = xcb_connection_has_error(c)) return failed(conn_error_text(code));
    return {};
  }

  core::Result<void> fake(uint8_t type, uint8_t detail, int32_t x = 0, int32_t y = 0) {
    return check(xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, root, to_i16(x), to_i16(y), 0));
  }
  // Detail 0 makes the motion absolute on the root window rather than relative to the pointer.
  core::Result<void> move(int32_t x, int32_t y) { return fake(XCB_MOTION_NOTIFY, 0, x, y); }
  core::Result<void> button(Button b, bool down) {
    // The values of Button are the X button numbers, so the cast is all the translation needed.
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(b));
  }
  // X has no wheel event: each notch is a press and release of a wheel button. A count of zero or
  // less sends nothing.
  core::Result<void> wheel(uint8_t b, int32_t steps) {
    for (int32_t i = 0; i < steps; ++i) {
      if (auto r = fake(XCB_BUTTON_PRESS, b); !r) return r;
      if (auto r = fake(XCB_BUTTON_RELEASE, b); !r) return r;
    }
    return {};
  }
  core::Result<void> key(uint8_t kc, bool down) {
    auto r = fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc);
    // held changes only after the server accepted the event, so it lists what is really down. A
    // release removes the latest matching entry, because the same keycode may be in the list
    // twice, as when a chord holds Shift and tap adds its own.
    if (r) {
      if (down) held.push_back(kc);
      else if (auto it = std::find(held.rbegin(), held.rend(), kc); it != held.rend()) held.erase(std::next(it).base());
    }
    return r;
  }

  // Where a keysym sits on the unshifted or shifted level of the current map.
  std::optional<std::pair<uint8_t, int>> find(uint32_t keysym) const {
    // The column loop is outermost so that an unshifted position on any keycode wins over a
    // shifted one, which avoids a needless Shift. The keycode counter is an int because max_kc may
    // be 255, where a uint8_t would wrap to 0 and never end the loop.
    for (int col = 0; col < std::min<int>(per, 2); ++col)
      for (int kc = min_kc; kc <= max_kc; ++kc)
        if (sym(static_cast<uint8_t>(kc), col) == keysym) return std::pair{static_cast<uint8_t>(kc), col};
    return std::nullopt;
  }

  // Gives a spare keycode the keysym on every level, for the moment.
  core::Result<uint8_t> borrow(uint32_t keysym) {
    // When every spare is in use, the lent ones are taken back and reused. That costs the pause in
    // restore_borrowed, but without it the symbols of characters just typed could change before
    // clients look them up.
    if (spares.empty()) {
      if (auto r = restore_borrowed(true); !r) return r.error();
      if (spares.empty()) return failed("no free keycode to type a character that the keyboard layout lacks");
    }
    uint8_t kc = spares.back();
    spares.pop_back();
    // Filling every level gives the same symbol whether or not Shift is down, which is why
    // code_for answers false for a lent keycode.
    std::vector<uint32_t> row(per, keysym);
    if (auto r = check(xcb_change_keyboard_mapping_checked(c, 1, kc, per, row.data())); !r) return r.error();
    // The local table follows the server, so find meets the symbol next time: typing the same
    // missing character twice in a row borrows one keycode, not two.
    std::fill_n(syms.begin() + (kc - min_kc) * per, per, keysym);
    borrowed.push_back(kc);
    return kc;
  }

  // Hands borrowed keycodes back. Clients look a key event's symbol up when they read it,
  // so the map is restored only after a short pause once the server has the events.
  core::Result<void> restore_borrowed(bool wait) {
    // Returning early spares text that the layout fully covers the pause and the extra round
    // trips.
    if (borrowed.empty()) return {};
    // The destructor passes false: it skips the round trips and the pause, and flushes the
    // requests itself.
    if (wait) {
      if (auto r = sync(); !r) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<uint32_t> none(per, 0);
    for (uint8_t kc : borrowed) {
      xcb_change_keyboard_mapping(c, 1, kc, per, none.data());
      // The symbols must leave the local table too, or find would keep answering a keycode that no
      // longer types them.
      std::fill_n(syms.begin() + (kc - min_kc) * per, per, 0u);
      spares.push_back(kc);
    }
    borrowed.clear();
    if (wait) return sync();
    return {};
  }

  // Asks for the input focus only to get a reply. The server handles a connection's requests in
  // order, so the answer shows that everything sent earlier has been processed; the focus itself
  // is thrown away.
  core::Result<void> sync() {
    xcb_generic_error_t* e = nullptr;
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &e));
    if (e) {
      std::free(e);
      return failed("the X server did not answer");
    }
    if (int code = xcb_connection_has_error(c)) return failed(conn_error_text(code));
    return {};
  }

  // The keycode of a keysym and whether Shift must be held for it; borrows a spare keycode
  // when the layout lacks the symbol.
  core::Result<std::pair<uint8_t, bool>> code_for(uint32_t keysym) {
    // Column 1 is the shifted level, so on a layout with '!' above '1' the keysym of '!' gives the
    // keycode of '1' and true.
    if (auto hit = find(keysym)) return std::pair{hit->first, hit->second == 1};
    auto kc = borrow(keysym);
    if (!kc) return kc.error();
    return std::pair{*kc, false};
  }

  // Presses and releases the key of a keysym, with Shift around it when its level needs it.
  core::Result<void> tap(uint32_t keysym) {
    auto code = code_for(keysym);
    if (!code) return code.error();
    std::optional<uint8_t> shift;
    if (code->second) {
      auto s = find(kShiftL);
      if (s) shift = s->first;
      if (shift)
        if (auto r = key(*shift, true); !r) return r;
    }
    if (auto r = key(code->first, true); !r) return r;
    if (auto r = key(code->first, false); !r) return r;
    if (shift) return key(*shift, false);
    return {};
  }
};

std::optional<Key> map_key(std::string_view name) {
  std::string n = ascii_lower(core::text::trim(name));
  for (const auto& k : kNamed)
    if (n == k.name) return Key{k.keysym, false};
  // Printable ASCII characters have keysyms equal to their codes. The name is already lower-cased,
  // so "A" selects the same key as "a"; a capital in a chord needs "shift+a".
  if (n.size() == 1 && n[0] >= 32 && n[0] <= 126) return Key{static_cast<uint32_t>(static_cast<unsigned char>(n[0])), true};
  // F1 is 0xffbe and the others follow on: "f5" gives 0xffbe + 4 = 0xffc2.
  if (n.size() == 2 && n[0] == 'f' && n[1] >= '1' && n[1] <= '9') return Key{0xffbeu + (n[1] - '1'), false};
  // The last digit counts on from F10, which is 0xffbe + 9 = 0xffc7, so "f12" gives 0xffc9.
  if (n == "f10" || n == "f11" || n == "f12") return Key{0xffbeu + 9 + (n[2] - '0'), false};
  return std::nullopt;
}

Button button_from_name(std::string_view name) {
  std::string n = ascii_lower(core::text::trim(name));
  if (n == "right" || n == "secondary") return Button::Right;
  if (n == "middle") return Button::Middle;
  return Button::Left;
}

std::vector<std::string> split_tokens(std::string_view sequence) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    auto t = core::text::trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  size_t i = 0;
  while (i < sequence.size()) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(sequence, i);
    // Separators are recognised as whole code points, so white space beyond ASCII splits as well.
    // "ctrl+c, enter" gives "ctrl+c" and "enter"; the empty piece between comma and space is
    // dropped by flush.
    if (cp == ',' || core::text::is_white_space(cp)) flush();
    else cur.append(sequence.substr(start, i - start));
  }
  flush();
  return out;
}

int32_t round_saturate(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined behaviour.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int32_t lerp_round(int32_t a, int32_t b, double t) {
  // The subtraction is done in double, where the difference of two 32-bit integers can't overflow.
  // From 10 to 20 at t = 0.25 the value is 12.5, which rounds to 13.
  return round_saturate(static_cast<double>(a) + t * (static_cast<double>(b) - static_cast<double>(a)));
}

core::Result<std::unique_ptr<Injector>> new_injector() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return core::Error("input init failed: DISPLAY is not set");
  int screen_no = 0;
  // xcb_connect returns a connection object even on failure, so the error has to be queried and
  // the object still disconnected. A null name makes it read DISPLAY, and screen_no receives the
  // screen named there.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (int code = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return core::Error("input init failed: " + conn_error_text(code) + " (" + display + ")");
  }
  auto inj = std::make_unique<Injector>();
  // From here the Injector owns the connection, so the early returns below close it without
  // further code.
  inj->c = c;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) return core::Error("input init failed: the X display has no XTEST extension");
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  // Screens can only be reached by stepping through the iterator; rem falls to 0 when the list is
  // shorter than the requested number.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return core::Error("input init failed: the display has no such screen");
  inj->root = it.data->root;
  inj->width = it.data->width_in_pixels;
  inj->height = it.data->height_in_pixels;
  inj->min_kc = setup->min_keycode;
  inj->max_kc = setup->max_keycode;
  xcb_generic_error_t* err = nullptr;
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, inj->min_kc, static_cast<uint8_t>(inj->max_kc - inj->min_kc + 1)), &err);
  if (!map) {
    std::free(err);
    return core::Error("input init failed: the keyboard map could not be read");
  }
  inj->per = map->keysyms_per_keycode;
  const xcb_keysym_t* ks = xcb_get_keyboard_mapping_keysyms(map);
  // The keysyms lie inside the reply, so they are copied before it is freed.
  inj->syms.assign(ks, ks + xcb_get_keyboard_mapping_keysyms_length(map));
  std::free(map);
  // sym does no bounds check, so a table smaller than the keycode range times per is refused here.
  if (inj->per == 0 || inj->syms.size() < static_cast<size_t>(inj->max_kc - inj->min_kc + 1) * inj->per)
    return core::Error("input init failed: the keyboard map is empty");
  for (int kc = inj->min_kc; kc <= inj->max_kc; ++kc) {
    // A keycode is spare only if all its columns are 0; one with a symbol on a higher level alone
    // belongs to the layout and must not be overwritten.
    bool empty = true;
    for (int col = 0; col < inj->per; ++col) empty = empty && inj->sym(static_cast<uint8_t>(kc), col) == 0;
    if (empty) inj->spares.push_back(static_cast<uint8_t>(kc));
  }
  // Spares are taken from the high end first, away from the keys of a real keyboard.
  std::sort(inj->spares.begin(), inj->spares.end());
  return inj;
}

std::pair<int32_t, int32_t> screen_size(const Injector& injector) { return {injector.width, injector.height}; }

std::pair<int32_t, int32_t> clamp_to_screen(const Injector& injector, int32_t x, int32_t y) {
  // Without a usable size only negative coordinates are corrected; std::clamp with an upper bound
  // below the lower one would be undefined.
  if (injector.width <= 0 || injector.height <= 0) return {std::max(x, 0), std::max(y, 0)};
  return {std::clamp(x, 0, injector.width - 1), std::clamp(y, 0, injector.height - 1)};
}

core::Result<void> mouse_move(int32_t x, int32_t y) {
  auto inj = new_injector();
  if (!inj) return inj.error();
  auto [cx, cy] = clamp_to_screen(**inj, x, y);
  return (*inj)->move(cx, cy);
}

core::Result<void> click(int32_t x, int32_t y, std::string_view button, uint32_t count) {
  auto inj = new_injector();
  if (!inj) return inj.error();
  Injector& in = **inj;
  auto [cx, cy] = clamp_to_screen(in, x, y);
  if (auto r = in.move(cx, cy); !r) return r;
  Button b = button_from_name(button);
  // A count of 0 still clicks once, and anything above 3 becomes a triple click.
  uint32_t n = std::clamp<uint32_t>(count, 1, 3);
  for (uint32_t i = 0; i < n; ++i) {
    // The pause falls between clicks only, so a single click isn't delayed.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (auto r = in.button(b, true); !r) return r;
    if (auto r = in.button(b, false); !r) return r;
  }
  return {};
}

core::Result<void> drag(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const Interrupt& interrupt) {
  auto inj = new_injector();
  if (!inj) return inj.error();
  Injector& in = **inj;
  auto [sx, sy] = clamp_to_screen(in, x1, y1);
  auto [ex, ey] = clamp_to_screen(in, x2, y2);
  if (auto r = in.move(sx, sy); !r) return r;
  if (auto r = in.button(Button::Left, true); !r) return r;
  // The path is cut into 14 steps of 18 ms, about a quarter of a second, so that the target sees
  // movement rather than one jump. The last step has t = 1 exactly and lands on the end point.
  // From x = 0 to 140 each step moves 10 pixels.
  for (int i = 1; i <= 14; ++i) {
    if (interrupted(interrupt)) {
      (void)in.button(Button::Left, false);
      return core::Error("Agent interrupted.");
    }
    double t = i / 14.0;
    if (auto r = in.move(lerp_round(sx, ex, t), lerp_round(sy, ey, t)); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(18));
  }
  return in.button(Button::Left, false);
}

core::Result<void> scroll(std::optional<std::pair<int32_t, int32_t>> at, int32_t dx, int32_t dy) {
  auto inj = new_injector();
  if (!inj) return inj.error();
  Injector& in = **inj;
  if (at) {
    auto [cx, cy] = clamp_to_screen(in, at->first, at->second);
    if (auto r = in.move(cx, cy); !r) return r;
  }
  // Wheel buttons: 4 up, 5 down, 6 left, 7 right.
  if (dy != 0) {
    // Positive dy scrolls down. Clamping first bounds the number of events and keeps std::abs away
    // from the lowest 32-bit value, which has no positive counterpart: dy = -100 becomes 30
    // notches of button 4.
    int32_t n = std::clamp(dy, -30, 30);
    if (auto r = in.wheel(n > 0 ? 5 : 4, std::abs(n)); !r) return r;
  }
  if (dx != 0) {
    int32_t n = std::clamp(dx, -30, 30);
    if (auto r = in.wheel(n > 0 ? 7 : 6, std::abs(n)); !r) return r;
  }
  return {};
}

core::Result<void> press_token(Injector& in, std::string_view token) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes token.size(), so the piece after the last plus is visited too; start then
  // becomes size + 1 and ends the loop. Empty pieces are skipped, so "ctrl++c" equals "ctrl+c".
  while (start <= token.size()) {
    size_t plus = token.find('+', start);
    if (plus == std::string_view::npos) plus = token.size();
    auto part = core::text::trim(token.substr(start, plus - start));
    if (!part.empty()) parts.emplace_back(part);
    start = plus + 1;
  }
  if (parts.empty()) return core::Error("empty key token");
  // All names are resolved before the first event, so a token with an unknown key presses nothing.
  std::vector<Key> keys;
  for (const auto& p : parts) {
    auto k = map_key(p);
    if (!k) return core::Error("unknown key " + literal_quoted(p));
    keys.push_back(*k);
  }
  std::vector<uint8_t> down;
  // Releases in reverse order and carries on after a failure, so that one error doesn't leave the
  // other keys down; the first error is the one returned.
  auto release_all = [&] {
    core::Result<void> out;
    for (auto it = down.rbegin(); it != down.rend(); ++it)
      if (auto r = in.key(*it, false); !r && out) out = r;
    return out;
  };
  // Every key but the last is held, whether or not it is a modifier. In "ctrl+shift+t", ctrl and
  // shift go down, t is tapped, then shift and ctrl come up.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    auto code = in.code_for(keys[i].keysym);
    if (!code) return code.error();
    if (auto r = in.key(code->first, true); !r) return r;
    down.push_back(code->first);
  }
  // The main key: a character on the shifted level gets Shift with it.
  if (auto r = in.tap(keys.back().keysym); !r) return r;
  return release_all();
}

core::Result<std::vector<std::string>> key_sequence(std::string_view sequence, const Interrupt& interrupt) {
  auto tokens = split_tokens(sequence);
  // Checked before connecting, so a sequence of nothing but separators fails even without a
  // display.
  if (tokens.empty()) return core::Error("no keys given");
  auto inj = new_injector();
  if (!inj) return inj.error();
  std::vector<std::string> pressed;
  for (const auto& token : tokens) {
    // The flag is read between chords, never inside one, so an interrupt leaves no chord half
    // pressed.
    if (interrupted(interrupt)) return core::Error("Agent interrupted.");
    if (auto r = press_token(**inj, token); !r) return r.error();
    pressed.push_back(token);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Waits before the connection closes; the destructor would take the lent symbols back without a
  // pause.
  if (auto r = (*inj)->restore_borrowed(true); !r) return r.error();
  return pressed;
}

core::Result<void> type_text(std::string_view text, const Interrupt& interrupt) {
  auto inj = new_injector();
  if (!inj) return inj.error();
  Injector& in = **inj;
  size_t i = 0;
  while (i < text.size()) {
    if (interrupted(interrupt)) return core::Error("Agent interrupted.");
    // The interrupt is read once per piece, and lent keycodes go back after each piece. A larger
    // piece would answer an interrupt later; a smaller one would pause more often for text that
    // needs lent keycodes.
    for (int n = 0; n < 48 && i < text.size(); ++n) {
      char32_t cp = core::text::next_code_point(text, i);
      uint32_t keysym;
      // Latin-1 characters have keysyms equal to their code points. Other characters use the X
      // rule for Unicode, 0x01000000 plus the code point, so the euro sign U+20AC becomes
      // 0x010020ac.
      if (cp == '\n' || cp == '\r') keysym = kReturn;
      else if (cp == '\t') keysym = kTab;
      else if (cp == '\b') keysym = kBackSpace;
      else if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) keysym = cp;
      else keysym = 0x01000000u | static_cast<uint32_t>(cp);
      if (auto r = in.tap(keysym); !r) return r;
    }
    if (auto r = in.restore_borrowed(true); !r) return r;
  }
  return in.sync();
}

}  // namespace computer_use::input
