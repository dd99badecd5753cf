#include "md/width.hpp"

#include <utf8proc.h>

#include "core/unicode.hpp"

namespace unicode {

unsigned char_width(char32_t c) {
  if (c < 0x7F) return c >= 0x20 ? 1u : 0u;  // ASCII without a table look-up
  if (c <= 0x9F) return 0;
  if (c > 0x10FFFF) return 1;
  auto cp = static_cast<utf8proc_int32_t>(c);
  int w = utf8proc_charwidth(cp);
  if (w <= 0) return 0;
  return w >= 2 ? 2u : 1u;
}

size_t str_width(std::string_view s) {
  size_t w = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII fast path
      w += (b >= 0x20 && b != 0x7F) ? 1 : 0;
      ++i;
      continue;
    }
    w += char_width(core::text::next_code_point(s, i));
  }
  return w;
}

size_t next_grapheme(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  size_t i = pos;
  char32_t prev = core::text::next_code_point(s, i);
  utf8proc_int32_t state = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = core::text::next_code_point(s, i);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(c), &state))
      return at;
    prev = c;
  }
  return s.size();
}

size_t prev_grapheme(std::string_view s, size_t pos) {
  if (pos > s.size()) pos = s.size();
  // Walk forward from the start of the line of text; clusters are short and callers move
  // one cluster at a time, so a forward walk keeps the break rules exact.
  size_t start = 0, at = 0;
  while (at < pos) {
    start = at;
    at = next_grapheme(s, at);
  }
  return start;
}

}  // namespace unicode
