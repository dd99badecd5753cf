// Keyboard and mouse injection into the X11 desktop named by DISPLAY. Events go to the
// server through the XTEST extension over libxcb (no Xlib). Every operation blocks its
// thread, opens its own connection and closes it before it returns; closing releases every
// key the connection still holds. Coordinates are screen pixels; failures are English texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace computer_use::input {

using Interrupt = std::shared_ptr<std::atomic<bool>>;

// A key: its X keysym, and whether it is a character key (one printable ASCII character).
struct Key {
  uint32_t keysym = 0;
  bool character = false;
  bool operator==(const Key&) const = default;
};

enum class Button { Left = 1, Middle = 2, Right = 3 };

// An open connection to the display with its keyboard map and the keys it holds.
class Injector;

// Trims the name, lower-cases its ASCII letters and answers the key it names, if any.
std::optional<Key> map_key(std::string_view name);
// "right"/"secondary" → right, "middle" → middle, anything else → left.
Button button_from_name(std::string_view name);
// The chords of a key sequence: split at White_Space and commas, trimmed, empties dropped.
std::vector<std::string> split_tokens(std::string_view sequence);
// The point t of the way from a to b, rounded half away from zero, saturated to 32 bits.
int32_t lerp_round(int32_t a, int32_t b, double t);
// A double rounded half away from zero and saturated to 32 bits (not-a-number gives 0).
int32_t round_saturate(double v);

// Opens a connection with default settings: "input init failed: ..." when that fails.
core::Result<std::unique_ptr<Injector>> new_injector();
// x limited to 0..W-1 and y to 0..H-1 of the main screen.
std::pair<int32_t, int32_t> clamp_to_screen(const Injector& injector, int32_t x, int32_t y);
// The main screen's size.
std::pair<int32_t, int32_t> screen_size(const Injector& injector);

core::Result<void> mouse_move(int32_t x, int32_t y);
core::Result<void> click(int32_t x, int32_t y, std::string_view button, uint32_t count);
core::Result<void> drag(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const Interrupt& interrupt);
core::Result<void> scroll(std::optional<std::pair<int32_t, int32_t>> at, int32_t dx, int32_t dy);
// Presses each chord in turn; answers the tokens pressed.
core::Result<std::vector<std::string>> key_sequence(std::string_view sequence, const Interrupt& interrupt);
// Presses one chord on an open connection.
core::Result<void> press_token(Injector& injector, std::string_view token);
// Types the text 48 characters at a time, reading the interrupt flag before each piece.
core::Result<void> type_text(std::string_view text, const Interrupt& interrupt);

}  // namespace computer_use::input
