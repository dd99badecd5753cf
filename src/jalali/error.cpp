/*
 * Builds the errors of the Jalali code and words their messages. Each builder fills the fields its
 * kind needs and returns the Error as a core::Error; that implicit conversion calls message() at
 * once, so the fields must be set before the return and only the text and the numeric kind travel
 * on.
 */
#include "jalali/error.hpp"

#include <cstdio>

#include <utf8proc.h>

#include "core/unicode.hpp"

namespace jalali {

core::Error Error::invalid_jalali_date(int64_t y, uint32_t m, uint32_t d) {
  Error e;
  e.kind = ErrorKind::InvalidJalaliDate;
  e.year = y, e.month = m, e.day = d;
  return e;
}

core::Error Error::invalid_gregorian_date(int64_t y, uint32_t m, uint32_t d) {
  Error e;
  e.kind = ErrorKind::InvalidGregorianDate;
  e.year = y, e.month = m, e.day = d;
  return e;
}

core::Error Error::invalid_time(uint32_t h, uint32_t m, uint32_t s) {
  Error e;
  e.kind = ErrorKind::InvalidTime;
  e.hour = h, e.minute = m, e.second = s;
  return e;
}

core::Error Error::unparsable(std::string_view text) {
  Error e;
  e.kind = ErrorKind::Unparsable;
  e.text = std::string(text);
  return e;
}

core::Error Error::unknown_token(char32_t c) {
  Error e;
  e.kind = ErrorKind::UnknownToken;
  e.token = c;
  return e;
}

core::Error Error::mismatch(std::string_view expected, std::string_view found) {
  Error e;
  e.kind = ErrorKind::Mismatch;
  e.expected = std::string(expected);
  // The found text shares the `text` field with Unparsable; message() tells them apart by kind.
  e.text = std::string(found);
  return e;
}

std::string Error::message() const {
  auto ymd = [&] {
    // Numbers are not padded, so an impossible month shows as given, as in 1403/13/1.
    return std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day);
  };
  switch (kind) {
    case ErrorKind::InvalidJalaliDate: return "invalid Jalali date " + ymd();
    case ErrorKind::InvalidGregorianDate: return "invalid Gregorian date " + ymd();
    case ErrorKind::InvalidTime: {
      // Three 32-bit numbers of up to ten digits plus the fixed text need 45 characters, so the
      // buffer is large enough.
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid time %02u:%02u:%02u", hour, minute, second);
      return buf;
    }
    case ErrorKind::Unparsable: return "could not parse Jalali date from " + quote_text(text);
    case ErrorKind::UnknownToken: return "unknown format token %" + core::text::to_utf8(token);
    case ErrorKind::Mismatch:
      return "parse mismatch: expected " + expected + ", found " + quote_text(text);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "jalali error";
}

std::string quote_text(std::string_view text) { return core::text::debug_quoted(text); }

}  // namespace jalali
