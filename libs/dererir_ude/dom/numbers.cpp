/*
 * Checks the whole text against the accepted grammar by hand before strtod converts it, because
 * strtod alone would also take leading blanks, hex and trailing characters.
 */
#include "dererir_ude/dom/numbers.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/unicode.hpp"

namespace dererir_ude::dom::numbers {

std::optional<double> parse_f64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  std::string word = core::text::ascii_lower(rest);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  size_t digits = 0, k = 0;
  while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k, ++digits;
  if (k < rest.size() && rest[k] == '.') {
    ++k;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" don't.
  if (digits == 0) return std::nullopt;
  if (k < rest.size() && (rest[k] == 'e' || rest[k] == 'E')) {
    ++k;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != rest.size()) return std::nullopt;
  std::string text(s);
  // A value too large for a double comes back as infinity, so callers that need a finite number
  // must test for it.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace dererir_ude::dom::numbers
