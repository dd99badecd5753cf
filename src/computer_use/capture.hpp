// Screen capture with whichever capture program is installed, chosen by the kind of
// graphical session, reduced to a PNG whose longer side is at most 1568 pixels; the
// description of the desktop back ends; and the semantic UI automation, which this
// platform does not offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace computer_use {

struct Shot {
  std::string png;             // 8-bit RGBA PNG
  uint32_t width = 0;          // size of the PNG
  uint32_t height = 0;
  uint32_t screen_width = 0;   // size of the captured screen before reduction
  uint32_t screen_height = 0;
};

// An 8-bit RGBA picture in memory.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

enum class Session { Wayland, X11 };

// True when some folder of PATH holds a regular file of that name.
bool have(std::string_view program);
// The session kind that picks the capture order.
Session capture_session();
// The capture programs in the order they are tried.
std::vector<std::string> capture_order(Session session);
// The command line of a capture program writing to `path`.
std::vector<std::string> capture_command(std::string_view program, const std::string& path);

// Captures the whole screen. A capture program still running at `deadline` is killed.
core::Result<Shot> capture_screen(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// "screen capture: {program or none found}; mouse/keyboard: {back end} (native input injection)".
std::string describe_backend();

// Image work of a capture: decode (PNG), the 1568 reduction (bilinear), RGBA PNG encoding.
core::Result<Rgba> decode_image(std::string_view bytes);
// The size a capture is reduced to: longer side at most 1568, proportions kept.
std::pair<uint32_t, uint32_t> reduced_size(uint32_t width, uint32_t height);
Rgba resize_bilinear(const Rgba& src, uint32_t width, uint32_t height);
core::Result<std::string> encode_png(const Rgba& image);

}  // namespace computer_use

namespace computer_use_uia::imp {

// Semantic UI automation exists only on Windows; each operation fails at once here.
inline constexpr const char* kUnavailable =
    "semantic UIA control is only available on Windows — use computer_screenshot + coordinate tools";

core::Result<std::string> list_windows();
core::Result<std::string> window_tree(const std::string& app, std::optional<uint32_t> depth);
core::Result<std::string> read_element(const std::string& app, const std::string& selector, std::optional<uint32_t> depth);
core::Result<std::string> click_element(const std::string& app, const std::string& selector, const std::string& action);
core::Result<std::string> type_into_element(const std::string& app, const std::string& selector, const std::string& text,
                                            bool clear, bool submit);
core::Result<std::string> set_value(const std::string& app, const std::string& selector, const std::string& value);

}  // namespace computer_use_uia::imp
