/*
 * Turns numeric text with a separator into a checked JalaliDate. from_string picks the separator
 * and hands the text on to parse, which normalises the digits, cuts the text into three pieces and
 * reads each through read_decimal. Text that does not give three numbers is unparsable, while
 * three numbers that is_valid refuses give an invalid-date error carrying them.
 */
#include "jalali/parse.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "jalali/digits.hpp"

namespace jalali {
namespace {

// An optional sign (when `is_signed`) or "+", then at least one ASCII digit and nothing else;
// none on anything else or on overflow of the target range.
std::optional<int64_t> read_decimal(std::string_view s, bool is_signed, int64_t lo, int64_t hi) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (is_signed && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > hi + 1) return std::nullopt;  // keeps v small; the exact bounds follow
  }
  // The loop lets a magnitude of hi + 1 through so that -2147483648 can be read as a year;
  // unsigned, 2147483648 fails the test below.
  if (neg) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

core::Result<JalaliDate> JalaliDate::parse(std::string_view text, char32_t separator) {
  std::string norm = digits::to_latin(text);
  std::string sep = core::text::to_utf8(separator);
  std::vector<std::string_view> pieces;
  std::string_view rest = norm;
  // Empty pieces are kept: "1403//15" gives three, and the empty middle one then fails in
  // read_decimal.
  for (;;) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + sep.size());
  }
  if (pieces.size() != 3) return Error::unparsable(text);
  auto y = read_decimal(core::text::trim(pieces[0]), true, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max());
  auto m = read_decimal(core::text::trim(pieces[1]), false, 0, std::numeric_limits<uint32_t>::max());
  auto d = read_decimal(core::text::trim(pieces[2]), false, 0, std::numeric_limits<uint32_t>::max());
  if (!y || !m || !d) return Error::unparsable(text);
  if (!is_valid(*y, uint32_t(*m), uint32_t(*d)))
    return Error::invalid_jalali_date(*y, uint32_t(*m), uint32_t(*d));
  return JalaliDate{int32_t(*y), uint32_t(*m), uint32_t(*d)};
}

core::Result<JalaliDate> JalaliDate::from_string(std::string_view text) {
  std::string norm = digits::to_latin(text);
  // A slash wins over a hyphen, so a negative year needs slashes: "-5-1-1" splits into four pieces
  // and is unparsable.
  if (norm.find('/') != std::string::npos) return parse(text, U'/');
  if (norm.find('-') != std::string::npos) return parse(text, U'-');
  return Error::unparsable(text);
}

}  // namespace jalali
