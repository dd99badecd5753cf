/*
 * Edits UTF-8 text through a byte cursor that moves by whole characters, and lays the same text
 * out as display rows measured in cells. The edit functions take new offsets from small stepping
 * helpers, so a cursor that starts on a character boundary stays on one. Layout splits the text at
 * line feeds and wraps each piece by width. The cursor lookup repeats that same wrapping, which is
 * what keeps its row number in step with the rows of wrap_input.
 */
#include "cli/app/input.hpp"

#include <locale.h>
#include <wctype.h>

#include "core/unicode.hpp"
#include "md/width.hpp"

namespace cli::app {

namespace {

// Created on the first call and kept for the life of the process. When the system has no such
// locale the handle is null, and is_word_char takes that as the signal to use its fallback.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

char32_t decode_at(std::string_view s, size_t pos) {
  size_t i = pos;
  return core::text::next_code_point(s, i);
}

size_t next_pos(std::string_view s, size_t pos) {
  size_t i = pos;
  core::text::next_code_point(s, i);
  return i;
}

// Steps back one byte, then over continuation bytes (10xxxxxx). For "é" (C3 A9) and pos 2 it
// starts at 1, sees A9 and stops at 0. `pos` must not exceed the text size.
size_t prev_pos(std::string_view s, size_t pos) {
  if (pos == 0) return 0;
  size_t i = pos - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

// Width of one character as the layout counts it: control characters take no cell.
size_t cell_width(char32_t c) {
  if (c < 32 || (c >= 127 && c < 160)) return 0;
  return unicode::char_width(c);
}

// Gives at least one line, which cursor_pos relies on for `lines.size() - 1`: empty text yields
// one empty line, and "a\n" yields "a" and "". The views point into `text`.
std::vector<std::string_view> logical_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Skips separators first, then the word itself, so from 0 in "  foo bar" it returns 5.
size_t word_end(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i < text.size() && !is_word_char(decode_at(text, i))) i = next_pos(text, i);
  while (i < text.size() && is_word_char(decode_at(text, i))) i = next_pos(text, i);
  return i;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (locale_t l = utf8_ctype()) return iswalnum_l(wint_t(c), l) != 0;
  return !core::text::is_white_space(c);
}

size_t word_start(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t i = pos;
  // Separators just before `pos` are passed first, then the word. In "foo bar  " from 9, this loop
  // stops at 7 and the next one at 4.
  while (i > 0) {
    size_t p = prev_pos(text, i);
    if (is_word_char(decode_at(text, p))) break;
    i = p;
  }
  if (i == 0) return 0;
  while (i > 0) {
    size_t p = prev_pos(text, i);
    if (!is_word_char(decode_at(text, p))) break;
    i = p;
  }
  return i;
}

namespace edit {

void insert(std::string& text, size_t& cursor, char32_t c) {
  std::string bytes = core::text::to_utf8(c);
  text.insert(cursor, bytes);
  cursor += bytes.size();
}

void backspace(std::string& text, size_t& cursor) {
  if (cursor == 0) return;
  size_t p = prev_pos(text, cursor);
  text.erase(p, cursor - p);
  cursor = p;
}

void del(std::string& text, size_t& cursor) {
  if (cursor >= text.size()) return;
  text.erase(cursor, next_pos(text, cursor) - cursor);
}

void left(const std::string& text, size_t& cursor) { cursor = prev_pos(text, cursor); }
void right(const std::string& text, size_t& cursor) {
  if (cursor < text.size()) cursor = next_pos(text, cursor);
}
void word_left(const std::string& text, size_t& cursor) { cursor = word_start(text, cursor); }
void word_right(const std::string& text, size_t& cursor) { cursor = word_end(text, cursor); }

void delete_word_left(std::string& text, size_t& cursor) {
  size_t s = word_start(text, cursor);
  text.erase(s, cursor - s);
  cursor = s;
}

void delete_word_forward(std::string& text, size_t& cursor) {
  size_t e = word_end(text, cursor);
  text.erase(cursor, e - cursor);
}

void delete_to_line_end(std::string& text, size_t& cursor) {
  // The line feed itself is not erased, so at the end of a line nothing happens and lines are not
  // joined.
  size_t nl = text.find('\n', cursor);
  size_t e = nl == std::string::npos ? text.size() : nl;
  text.erase(cursor, e - cursor);
}

void delete_to_line_start(std::string& text, size_t& cursor) {
  // Searching from `cursor - 1` ignores a line feed right at the cursor; at 0 that subtraction
  // would wrap. In "ab\ncd" with cursor 5 the feed is at 2, so the erase starts at 3.
  size_t s = cursor == 0 ? 0 : text.rfind('\n', cursor - 1);
  s = (cursor == 0 || s == std::string::npos) ? 0 : s + 1;
  text.erase(s, cursor - s);
  cursor = s;
}

}  // namespace edit

namespace input {

std::vector<std::string> wrap_phys(std::string_view line, size_t width) {
  std::vector<std::string> rows;
  if (line.empty()) return {std::string()};
  size_t w = std::max<size_t>(width, 1);
  std::string row;
  size_t cells = 0;
  bool has_char = false;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(line, i);
    size_t cw = cell_width(c);
    // `has_char` lets a character wider than the row into an empty row; without it an empty row
    // would be emitted first. A zero-width character still fits a row that is exactly full.
    if (has_char && cells + cw > w) {
      rows.push_back(std::move(row));
      row.clear();
      cells = 0;
      has_char = false;
    }
    row.append(line.substr(start, i - start));
    cells += cw;
    has_char = true;
  }
  rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> wrap_input(std::string_view text, size_t width) {
  std::vector<std::string> out;
  for (std::string_view l : logical_lines(text)) {
    auto rows = wrap_phys(l, width);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

// Counts in characters, taking off each line's length plus one for its line feed. For "ab\ncd"
// with pos 4 and width 10, c is 4; the first line leaves 4 - 3 = 1, which falls in the second
// line, so the result is (1, 1).
std::pair<size_t, size_t> cursor_pos(std::string_view text, size_t pos, size_t width) {
  pos = std::min(pos, text.size());
  size_t c = core::text::char_count(text.substr(0, pos));
  auto lines = logical_lines(text);
  size_t li = lines.size() - 1;
  for (size_t k = 0; k < lines.size(); ++k) {
    size_t n = core::text::char_count(lines[k]);
    if (n >= c) {
      li = k;
      break;
    }
    c -= std::min(c, n + 1);
    if (k + 1 == lines.size()) li = k;
  }
  size_t base = 0;
  for (size_t k = 0; k < li; ++k) base += wrap_phys(lines[k], width).size();
  auto rows = wrap_phys(lines[li], width);
  size_t passed = 0, ri = rows.size() - 1;
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t n = core::text::char_count(rows[r]);
    // With `>=`, a cursor on a wrap boundary stays at the end of the earlier row: "abcd" at width
    // 2 and pos 2 gives row 0, column 2, not row 1, column 0.
    if (passed + n >= c) {
      ri = r;
      break;
    }
    if (r + 1 < rows.size()) passed += n;
  }
  size_t cprime = c > passed ? c - passed : 0;
  size_t col = 0, i = 0, taken = 0;
  const std::string& row = rows[ri];
  while (i < row.size() && taken < cprime) {
    col += cell_width(core::text::next_code_point(row, i));
    ++taken;
  }
  return {base + ri, col};
}

}  // namespace input
}  // namespace cli::app
