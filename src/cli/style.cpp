/*
 * Answers what the terminal can show and prepares text for it. The terminal checks combine isatty
 * with TERM, and the colour helpers return empty strings when standard error fails that check, so
 * callers can concatenate them without a test of their own. Sizes come from the environment first
 * and the terminal second. UnstyledOut is the one part with state: it carries an unfinished escape
 * sequence from piece to piece.
 */
#include "cli/style.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "core/unicode.hpp"

namespace cli::style {

bool term_takes_escapes() {
  const char* t = std::getenv("TERM");
  return t && *t && std::string_view(t) != "dumb";
}

bool stderr_is_tty() { return ::isatty(STDERR_FILENO) == 1 && term_takes_escapes(); }
bool stdout_is_tty() { return ::isatty(STDOUT_FILENO) == 1 && term_takes_escapes(); }

namespace {

// Whether the escape sequence starting at `esc` is whole (CSI up to its final byte, OSC and
// the other strings up to BEL or ESC "\\", any other up to its second byte).
bool sequence_complete(std::string_view s, size_t esc) {
  if (esc + 1 >= s.size()) return false;
  char kind = s[esc + 1];
  if (kind == '[') {
    // A byte from 0x40 to 0x7e ends the sequence: "\x1b[31" is still open, "\x1b[31m" is whole.
    for (size_t i = esc + 2; i < s.size(); ++i)
      if (s[i] >= 0x40 && s[i] <= 0x7e) return true;
    return false;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
    for (size_t i = esc + 2; i < s.size(); ++i)
      if (s[i] == '\a' || (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) return true;
    return false;
  }
  return true;
}

}  // namespace

std::string UnstyledOut::operator()(std::string_view piece) {
  // Asks isatty alone, not stdout_is_tty, because a dumb terminal has to reach the cleaning below
  // while a pipe gets its bytes unchanged.
  if (::isatty(STDOUT_FILENO) != 1) return std::string(piece);
  std::string text = std::move(held_) + std::string(piece);
  // A moved-from string has an unspecified value, so it is emptied before it may be filled again.
  held_.clear();
  size_t esc = text.rfind('\x1b');
  constexpr size_t kHoldLimit = 256;  // a sequence that never ends is dropped, not held forever
  // For the pieces "ab\x1b[3" and "1mcd", the first call cleans "ab" and keeps "\x1b[3"; the
  // second then sees "\x1b[31mcd" in one piece.
  if (esc != std::string::npos && !sequence_complete(text, esc) && text.size() - esc <= kHoldLimit) {
    held_ = text.substr(esc);
    text.resize(esc);
  }
  return md::render::clean_text(text, true);
}

std::string theme_color(const char* var, std::string_view fallback) {
  if (!stderr_is_tty()) return {};
  const char* v = std::getenv(var);
  if (v) {
    std::string_view value(v);
    size_t pieces = 1;
    // Counts separators only: "10;20;30" has three pieces and is used, "10;20" has two and gives
    // the fallback.
    for (char c : value)
      if (c == ';') ++pieces;
    if (core::text::is_valid_utf8(value) && pieces == 3) return "\x1b[38;2;" + std::string(value) + "m";
  }
  return std::string(fallback);
}

std::string reset() { return stderr_is_tty() ? "\x1b[0m" : ""; }

md::render::Style md_style() { return md::render::terminal_style_from_env(); }

std::optional<uint64_t> parse_unsigned(std::string_view text) { return read_decimal(core::text::trim(text)); }

std::optional<uint64_t> read_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving exactly UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {
std::optional<uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, as does one that is no number.
  if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
  return parse_unsigned(v);
}

}  // namespace

std::pair<size_t, size_t> tty_size() {
  // Standard output is asked first; with it piped, standard error can still give the size. A
  // reported width of 0 counts as no answer.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
  }
  return {0, 0};
}

size_t term_cols() {
  // COLUMNS=0 is returned as 0, since the default of 80 replaces only a missing terminal width.
  // Callers that subtract from the result must allow for that, as the spinner does.
  if (auto c = env_number("COLUMNS")) return static_cast<size_t>(*c);
  size_t cols = tty_size().first;
  return cols > 0 ? cols : 80;
}

size_t term_rows() {
  if (auto r = env_number("LINES")) return static_cast<size_t>(*r);
  return tty_size().second;
}

}  // namespace cli::style
