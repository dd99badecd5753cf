// The theme of the line-mode terminal front end: themed colour escapes for its own lines on
// standard error, the colour style handed to the Markdown renderer, and the terminal size as
// the environment states it. Every call reads the environment anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "md/render.hpp"

namespace cli::style {

// Whether TERM names a terminal that takes escape sequences: set, not empty, not "dumb".
bool term_takes_escapes();
// Whether standard error / standard output is a terminal that takes escape sequences (a
// dumb terminal gets the plain text a pipe gets).
bool stderr_is_tty();
bool stdout_is_tty();
// Streamed text for standard output when it is not styled: unchanged for a pipe or a file;
// on a dumb terminal without the escape sequences and control characters a reply may hold,
// also when a sequence is cut between two pieces (its start waits for the next piece).
class UnstyledOut {
 public:
  std::string operator()(std::string_view piece);

 private:
  std::string held_;
};

// "\x1b[38;2;<value>m" when standard error is a terminal and `var` holds three ";"-separated
// pieces (copied as they stand); the default when it does not; "" when standard error is
// not a terminal.
std::string theme_color(const char* var, std::string_view fallback);
// "\x1b[0m" when standard error is a terminal, else "".
std::string reset();

// The Markdown renderer's style with colour on and the theme variables applied.
md::render::Style md_style();

// COLUMNS when set (unsigned decimal, optional "+"), else the width of the terminal on
// standard output or standard error, else 80.
size_t term_cols();
// LINES likewise, else the terminal's height, else 0 (unknown).
size_t term_rows();
// (columns, rows) of the terminal on standard output, else standard error; zeros when
// neither is a terminal that reports its size.
std::pair<size_t, size_t> tty_size();

inline constexpr const char* kAccent = "TOLVANE_ACCENT_RGB";
inline constexpr const char* kMuted = "TOLVANE_MUTED_RGB";
inline constexpr const char* kSuccess = "TOLVANE_SUCCESS_RGB";
inline constexpr const char* kWarn = "TOLVANE_WARN_RGB";
inline constexpr std::string_view kAccentDefault = "\x1b[36m";
inline constexpr std::string_view kMutedDefault = "\x1b[2m";
inline constexpr std::string_view kSuccessDefault = "\x1b[32m";
inline constexpr std::string_view kWarnDefault = "\x1b[33m";

// The convenience forms the front end writes with.
inline std::string muted() { return theme_color(kMuted, kMutedDefault); }
inline std::string accent() { return theme_color(kAccent, kAccentDefault); }
inline std::string success() { return theme_color(kSuccess, kSuccessDefault); }

// An unsigned decimal with an optional leading "+", surrounding white space trimmed, within
// 64 bits; nothing otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// The same reading of the text as it stands: white space makes it no number.
std::optional<uint64_t> read_decimal(std::string_view text);

}  // namespace cli::style
