/*
 * Reduces typed text to ASCII digits, so the validators can subtract '0' and index by position
 * whichever script was used.
 */
#include "parsitext/validators/digits.hpp"

#include "core/unicode.hpp"
#include "jalali/digits.hpp"

namespace parsitext::validators {

std::string extract_digits(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    int v = jalali::digits::digit_value(core::text::next_code_point(text, i));
    if (v >= 0) out += char('0' + v);
  }
  return out;
}

bool all_same(std::string_view d) {
  // The empty test must precede d[0].
  return !d.empty() && d.find_first_not_of(d[0]) == std::string_view::npos;
}

}  // namespace parsitext::validators
