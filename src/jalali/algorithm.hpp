// Jalali (Solar Hijri) calendar arithmetic: conversion to and from the proleptic Gregorian
// calendar by the 33-year arithmetic cycle, leap years, month lengths and an absolute day
// number for weekdays. Pure integer arithmetic, used by the parser, the formatter and the
// date tools.
//
// All arithmetic is 64-bit with floor division, so every 32-bit Jalali or Gregorian year
// converts without overflow (the classic 32-bit truncating form overflows near year 5.8
// million and goes wrong before Jalali year -621); inside that classic range the results
// are the same.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace jalali {

// A Jalali calendar date. Values handed out by validating operations have month 1-12 and
// day 1 .. month_length(year, month).
struct JalaliDate {
  int32_t year = 0;
  uint32_t month = 0;  // 1 = Farvardin ... 12 = Esfand
  uint32_t day = 0;

  // Numeric date of three fields split at `separator`; digits may be ASCII, Persian or
  // Arabic-Indic (parse.cpp).
  static core::Result<JalaliDate> parse(std::string_view text, char32_t separator);
  // Reading from a string: "/" or "-" as the separator, whichever the text has (parse.cpp).
  static core::Result<JalaliDate> from_string(std::string_view text);
  // Reading against a strftime-like format with Persian month names (format.cpp).
  static core::Result<JalaliDate> parse_format(std::string_view text, std::string_view format);

  friend bool operator==(const JalaliDate&, const JalaliDate&) = default;
};

// A plain year-month-day triple: a Gregorian date, or a Jalali date before validation.
// The year is 64-bit because a 32-bit Jalali year can map past the 32-bit Gregorian range.
struct Ymd {
  int64_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  friend bool operator==(const Ymd&, const Ymd&) = default;
};

// Leap years and month lengths of the Jalali calendar.
bool is_leap(int64_t jalali_year);
uint32_t month_length(int64_t jalali_year, uint32_t month);  // 0 for a month outside 1-12
bool is_valid(int64_t year, uint32_t month, uint32_t day);

// The same for the proleptic Gregorian calendar.
bool gregorian_is_leap(int64_t year);
uint32_t gregorian_month_length(int64_t year, uint32_t month);  // 0 outside 1-12
bool gregorian_is_valid(int64_t year, uint32_t month, uint32_t day);

namespace algorithm {

// Jalali to Gregorian; the caller passes a valid Jalali date.
Ymd j2g(int64_t year, uint32_t month, uint32_t day);
// Gregorian to Jalali; month must be 1-13 (callers validate to 1-12 first).
Ymd g2j(int64_t year, uint32_t month, uint32_t day);
// Day number of a valid Jalali date in the proleptic Gregorian count, 0001-01-01 = day 1.
int64_t j_to_abs(int64_t year, uint32_t month, uint32_t day);

}  // namespace algorithm

// Weekday index of a valid Jalali date: 0 = Saturday ... 6 = Friday.
unsigned weekday_index(const JalaliDate& date);

}  // namespace jalali
