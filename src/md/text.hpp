// White-space trimming for the parsers, the same as core::text's but quick on the common case:
// a text whose first (or last) byte is ASCII and not white space has nothing to trim on that
// side, which is decided without decoding. Anything else goes to core::text.
#pragma once

#include <string_view>

#include "core/unicode.hpp"

namespace md::text {

// Whether the byte alone settles that no white space starts (or ends) the text there.
inline bool plain_ascii_edge(char ch) {
  unsigned char b = static_cast<unsigned char>(ch);
  return b < 0x80 && b != ' ' && !(b >= 0x09 && b <= 0x0D);
}

inline std::string_view trim_start(std::string_view s) {
  if (s.empty() || plain_ascii_edge(s.front())) return s;
  return core::text::trim_start(s);
}

inline std::string_view trim_end(std::string_view s) {
  if (s.empty() || plain_ascii_edge(s.back())) return s;
  return core::text::trim_end(s);
}

inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// The code point at byte `i`, advancing `i` past it, as core::text::next_code_point does
// (an ASCII byte is taken at once).
inline char32_t next_char(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return core::text::next_code_point(s, i);
}

inline bool is_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : core::text::is_white_space(c);
}

}  // namespace md::text
