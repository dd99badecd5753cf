// The error type of the whole `jalali` module: six kinds, each with the values its message
// shows. Functions return core::Result<T>; the core::Error they carry has the message below
// and `kind` set to the ErrorKind, so callers can branch without reading text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace jalali {

enum class ErrorKind {
  InvalidJalaliDate = 1,
  InvalidGregorianDate,
  InvalidTime,
  Unparsable,
  UnknownToken,
  Mismatch,
};

struct Error {
  ErrorKind kind = ErrorKind::Unparsable;
  int64_t year = 0;  // the date kinds
  uint32_t month = 0, day = 0;
  uint32_t hour = 0, minute = 0, second = 0;  // InvalidTime
  std::string text;                            // Unparsable; Mismatch: found
  std::string expected;                        // Mismatch
  char32_t token = 0;                          // UnknownToken

  // Builders of each kind, ready to return from a function that returns core::Result<T>.
  static core::Error invalid_jalali_date(int64_t y, uint32_t m, uint32_t d);
  static core::Error invalid_gregorian_date(int64_t y, uint32_t m, uint32_t d);
  static core::Error invalid_time(uint32_t h, uint32_t m, uint32_t s);
  static core::Error unparsable(std::string_view text);
  static core::Error unknown_token(char32_t c);
  static core::Error mismatch(std::string_view expected, std::string_view found);

  // What the error displays, e.g. "invalid Jalali date 1403/13/1".
  std::string message() const;
  operator core::Error() const { return core::Error(message(), int(kind)); }
};

// `text` as a double-quoted string: quotes and backslashes escaped, control and other
// non-printing characters (such as U+200C) written as \n, \t, \r, \0 or \u{200c}.
std::string quote_text(std::string_view text);

}  // namespace jalali
