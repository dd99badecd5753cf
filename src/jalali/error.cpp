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
  e.text = std::string(found);
  return e;
}

std::string Error::message() const {
  auto ymd = [&] {
    return std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day);
  };
  switch (kind) {
    case ErrorKind::InvalidJalaliDate: return "invalid Jalali date " + ymd();
    case ErrorKind::InvalidGregorianDate: return "invalid Gregorian date " + ymd();
    case ErrorKind::InvalidTime: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid time %02u:%02u:%02u", hour, minute, second);
      return buf;
    }
    case ErrorKind::Unparsable: return "could not parse Jalali date from " + quote_text(text);
    case ErrorKind::UnknownToken: return "unknown format token %" + core::text::to_utf8(token);
    case ErrorKind::Mismatch:
      return "parse mismatch: expected " + expected + ", found " + quote_text(text);
  }
  return "jalali error";
}

namespace {

bool needs_escape(char32_t c) {
  if (c == U' ') return false;
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return true;
    default: return false;
  }
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // An invalid byte decodes as U+FFFD consuming one byte: show it as a byte escape.
    if (c == 0xFFFD && i - start == 1 && (unsigned char)text[start] >= 0x80) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", (unsigned char)text[start]);
      out += buf;
    } else if (needs_escape(c)) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace jalali
