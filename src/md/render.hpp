// Terminal rendering of a Markdown document: styled (SGR, 24-bit colour) and word-wrapped
// lines in terminal cells. With the style's colour flag off no escape sequence is written and
// the layout is the same. Text from the document never reaches the terminal raw: control
// characters and escape sequences in it are removed (clean_text), so a reply cannot drive the
// terminal.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "md/ast.hpp"

namespace md::render {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Style {
  bool color = false;
  Rgb heading{125, 207, 255};
  Rgb accent{122, 162, 247};
  Rgb code{158, 206, 106};
  Rgb muted{86, 95, 137};
  Rgb link{122, 162, 247};
  Rgb success{158, 206, 106};
  Rgb warn{224, 175, 104};
  Rgb error{247, 118, 142};

  // ESC "[" codes;colour "m", or "" with colour off or nothing to set.
  std::string sgr(std::initializer_list<std::string_view> codes, std::optional<Rgb> colour = std::nullopt) const;
  std::string_view reset() const { return color ? "\x1b[0m" : ""; }
};

// "a;b;c" from the environment into a colour; nullopt unless exactly three numbers 0..255.
std::optional<Rgb> parse_rgb(std::string_view value);
// The colour-on style of the command line: accent, muted, success, warning and error colours
// from TOLVANE_ACCENT_RGB (heading, accent, link), TOLVANE_MUTED_RGB, TOLVANE_SUCCESS_RGB,
// TOLVANE_WARN_RGB and TOLVANE_ERROR_RGB.
Style terminal_style_from_env();

// Lays an inner SGR sequence over an outer one: ESC[1m + ESC[3m -> ESC[1;3m.
std::string combine(std::string_view outer, std::string_view inner);

inline constexpr std::string_view kSuperscript = "⁰¹²³⁴⁵⁶⁷⁸⁹⁺⁻⁼⁽⁾ⁿⁱ";
inline constexpr std::string_view kSubscript = "₀₁₂₃₄₅₆₇₈₉₊₋₌₍₎ₙᵢ";
// Maps digits, + - = ( ) n i through a 17-character table, or gives marker + text unchanged.
std::string map_script(std::string_view text, std::string_view table, std::string_view marker);

// Display width of a string that holds SGR sequences (skipped up to their "m").
size_t marker_display_width(std::string_view s);

// Removes escape sequences (CSI, OSC, DCS and the like, whole) and control characters; tabs
// become spaces. Line feeds are kept only with keep_newlines.
std::string clean_text(std::string_view s, bool keep_newlines = false);

struct Span {
  std::string text;
  std::string style;
};
using Spans = std::vector<Span>;

void emit_inline(const ast::Inline& node, const std::string& enclosing, const Style& style,
                 Spans& out);
std::string inline_plain(const ast::Inlines& nodes);
std::string inline_styled(const ast::Inlines& nodes, const Style& style);
std::vector<std::string> wrap(const Spans& spans, size_t width);
// The same lines appended to `out`, each ended by a line feed.
void wrap_into(const Spans& spans, size_t width, std::string& out);

// The document at a width, ending in exactly one line feed.
std::string render(const ast::Document& doc, const Style& style, size_t width);
void render_block(const ast::Block& block, const Style& style, size_t width, std::string& out);
void render_list(const ast::Block& list, const Style& style, size_t width, size_t indent,
                 std::string& out);
void render_table(const ast::Block& table, const Style& style, size_t width, std::string& out);
void render_code(std::string_view lang, std::string_view text, const Style& style, size_t width,
                 std::string& out);

}  // namespace md::render
