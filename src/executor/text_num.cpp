/*
 * Reads integers and doubles from text and converts doubles to integers, independent of the
 * locale. Both parsers check the text character by character before from_chars computes a value,
 * so spaces and trailing letters are refused. parse_float keeps the sign and passes the unsigned
 * rest to decimal_to_double, which relies on that check and reports no syntax errors. An integer
 * out of range gives nothing, while a decimal out of range becomes infinity or zero.
 */
#include "executor/text_num.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/unicode.hpp"

namespace executor::text_num {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!digit(c)) return std::nullopt;
  // from_chars takes a minus but no plus, so just the minus is put back. Converting it with the
  // digits admits -9223372036854775808, whose magnitude alone would overflow.
  std::string t = (neg ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (core::text::iequals_ascii(body, "inf") || core::text::iequals_ascii(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (core::text::iequals_ascii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" pass; "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return (neg ? -1.0 : 1.0) * decimal_to_double(body);
}

double decimal_to_double(std::string_view digits) {
  // from_chars is locale-independent (strtod would read "1,5" under a German locale).
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike and leaves v untouched, so the exponent's
    // sign decides: 1e999 gives infinity, 1e-999 gives 0.
    size_t e = digits.find_first_of("eE");
    bool negative_exp = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    return negative_exp ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return v;
}

std::optional<int64_t> checked_trunc(double f) {
  if (std::isnan(f)) return 0;
  // 2^63 is the first double past the largest Int; -2^63 itself still fits.
  if (!(f < 9223372036854775808.0) || f < -9223372036854775808.0) return std::nullopt;
  // The range is tested first because casting a double that does not fit is undefined behaviour.
  return static_cast<int64_t>(f);
}

}  // namespace executor::text_num
