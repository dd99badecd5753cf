/*
 * Reads a date from free text, converts it to the other calendar and answers with a sentence.
 * persian_date_convert trims the input, settles the direction and hands over to to_gregorian or
 * to_jalali; each parses with the helpers in tools::time, converts through jalali::algorithm and
 * formats both dates. Failures are returned as ordinary text in the same string, and the other
 * direction is not tried after one.
 */
#include "jalali/date_tools.hpp"

#include <cstdio>

#include "core/unicode.hpp"
#include "jalali/error.hpp"
#include "jalali/format.hpp"
#include "jalali/parse.hpp"
#include "jalali/persian.hpp"

namespace tools::time {
namespace {

constexpr int64_t kMaxGregorianYear = 32767;  // the range of std::chrono::year

// Reads 1..max_digits ASCII digits at `s[i]`.
std::optional<int64_t> take_digits(std::string_view s, size_t& i, size_t max_digits) {
  // On success `i` stands just past the digits taken. Digits beyond the limit stay unread, so a
  // three-digit month fails the caller's separator check.
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) v = v * 10 + (s[i++] - '0');
  if (i == start) return std::nullopt;
  return v;
}

std::optional<jalali::Ymd> parse_with_separator(std::string_view s, char sep) {
  size_t i = 0;
  bool neg = false;
  // The sign is taken before the separator is looked for, so with '-' as separator "-5-1-2" reads
  // as year -5, month 1, day 2.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Twelve digits cannot overflow 64 bits; the real limit on the year is applied once the whole
  // text has matched.
  auto y = take_digits(s, i, 12);
  if (!y || i >= s.size() || s[i] != sep) return std::nullopt;
  ++i;
  auto m = take_digits(s, i, 2);
  if (!m || i >= s.size() || s[i] != sep) return std::nullopt;
  ++i;
  auto d = take_digits(s, i, 2);
  // The text must end with the day, so a date followed by a time is refused.
  if (!d || i != s.size()) return std::nullopt;
  int64_t year = neg ? -*y : *y;
  if (year < -kMaxGregorianYear || year > kMaxGregorianYear) return std::nullopt;
  return jalali::Ymd{year, uint32_t(*m), uint32_t(*d)};
}

}  // namespace

bool looks_jalali(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    if ((c >= 0x06F0 && c <= 0x06F9) || (c >= 0x0660 && c <= 0x0669)) return true;
  }
  for (uint32_t m = 1; m <= 12; ++m)
    if (text.find(jalali::persian_month_name(m)) != std::string_view::npos) return true;
  // Counts the whole leading run of digits, so "14030101" has eight and is not taken for a year.
  // Exactly four digits also keep std::stoi from throwing.
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n != 4) return false;
  int v = std::stoi(std::string(text.substr(0, 4)));
  // "1403/01/01" passes and "2024-03-20" does not.
  return v >= 1300 && v <= 1499;
}

std::optional<jalali::JalaliDate> parse_jalali(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (auto r = jalali::JalaliDate::from_string(t)) return *r;
  // The order matters little for clear input: on a text that starts with a four-digit year, "%d"
  // takes two digits and then fails on the space, which leaves the year-first format to match.
  for (std::string_view f : {"%d %B %Y", "%-d %B %Y", "%Y %B %d"})
    if (auto r = jalali::JalaliDate::parse_format(t, f)) return *r;
  return std::nullopt;
}

std::optional<jalali::Ymd> parse_gregorian(std::string_view text) {
  std::string_view t = core::text::trim(text);
  // One separator must serve both places, so "2024-03/20" matches none of the three.
  for (char sep : {'-', '/', '.'})
    if (auto r = parse_with_separator(t, sep)) return r;
  return std::nullopt;
}

}  // namespace tools::time

namespace tools::persian_tools {
namespace {

constexpr std::string_view kEnglishMonths[12] = {"January", "February", "March",     "April",
                                                 "May",     "June",     "July",      "August",
                                                 "September", "October", "November", "December"};

std::string pad(int64_t v, int width) {
  char buf[32];
  // printf counts the sign in the width, so a negative value gets one more column: -5 at width 4
  // becomes "-0005".
  std::snprintf(buf, sizeof buf, "%0*lld", v < 0 ? width + 1 : width, (long long)v);
  return buf;
}

std::string to_gregorian(std::string_view date) {
  auto j = time::parse_jalali(date);
  if (!j)
    return "persian_date_convert: could not parse Jalali date " + jalali::quote_text(date) +
           " (try YYYY/MM/DD, YYYY-MM-DD, or 'D MonthName YYYY').";
  jalali::Ymd g = jalali::algorithm::j2g(j->year, j->month, j->day);
  unsigned w = jalali::weekday_index(*j);
  return "Jalali " + jalali::format::format_internal("%Y/%m/%d", &*j, nullptr) + " \u2192 Gregorian " +
         pad(g.year, 4) + "-" + pad(g.month, 2) + "-" + pad(g.day, 2) + " (" +
         std::string(persian::english_weekday_name(w)) + ", " + std::string(kEnglishMonths[g.month - 1]) +
         " " + pad(g.day, 2) + ", " + std::to_string(g.year) + ")";
}

std::string to_jalali(std::string_view date) {
  auto g = time::parse_gregorian(date);
  if (!g)
    return "persian_date_convert: could not parse Gregorian date " + jalali::quote_text(date) +
           " (try YYYY-MM-DD).";
  // Parsing checks only the shape, so 2023-02-30 gets this far and is reported as impossible
  // rather than unreadable. The check must also precede g2j, which needs a month in range.
  if (!jalali::gregorian_is_valid(g->year, g->month, g->day))
    return "Invalid Gregorian date " + jalali::quote_text(date) + ": " +
           jalali::Error::invalid_gregorian_date(g->year, g->month, g->day).message;
  jalali::Ymd j = jalali::algorithm::g2j(g->year, g->month, g->day);
  // The Gregorian year is within +-32767, so the Jalali year fits 32 bits.
  jalali::JalaliDate jd{int32_t(j.year), j.month, j.day};
  return "Gregorian " + pad(g->year, 4) + "-" + pad(g->month, 2) + "-" + pad(g->day, 2) +
         " \u2192 Jalali " + persian::jalali_date_string(jd);
}

}  // namespace

std::string persian_date_convert(std::string_view date_in, std::string_view direction) {
  std::string_view date = core::text::trim(date_in);
  if (date.empty()) return "persian_date_convert: provide a non-empty `date`.";
  std::string dir = core::text::to_lower(core::text::trim(direction));
  bool want_gregorian;
  if (dir == "g2j" || dir == "jalali" || dir == "to_jalali" || dir == "gregorian_to_jalali")
    want_gregorian = false;
  else if (dir == "j2g" || dir == "gregorian" || dir == "to_gregorian" || dir == "jalali_to_gregorian")
    want_gregorian = true;
  else
    want_gregorian = time::looks_jalali(date);
  return want_gregorian ? to_gregorian(date) : to_jalali(date);
}

}  // namespace tools::persian_tools
