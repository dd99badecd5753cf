// Text helpers of the parsers: core::text's trimming, and character stepping that takes an
// ASCII byte at once.
#pragma once

#include <string_view>

#include "core/unicode.hpp"

namespace md::text {

using core::text::is_blank;
using core::text::trim;
using core::text::trim_end;
using core::text::trim_start;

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
