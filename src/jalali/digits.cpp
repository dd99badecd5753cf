/*
 * Rewrites digits from one script to another in UTF-8 text, one code point at a time. Both
 * converters share digit_value and copy the original bytes of whatever they do not convert.
 */
#include "jalali/digits.hpp"

#include "core/unicode.hpp"

namespace jalali::digits {

int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return int(c - U'0');
  if (c >= 0x06F0 && c <= 0x06F9) return int(c - 0x06F0);
  if (c >= 0x0660 && c <= 0x0669) return int(c - 0x0660);
  return -1;
}

std::string to_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(text, i);
    if ((c >= 0x06F0 && c <= 0x06F9) || (c >= 0x0660 && c <= 0x0669))
      out += char('0' + digit_value(c));
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::string to_persian(std::string_view text) {
  std::string out;
  // A Persian digit takes two bytes in UTF-8 against one for ASCII, so text made only of ASCII
  // digits doubles in size.
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(text, i);
    if ((c >= U'0' && c <= U'9') || (c >= 0x0660 && c <= 0x0669))
      core::text::append_utf8(out, char32_t(0x06F0 + digit_value(c)));
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace jalali::digits
