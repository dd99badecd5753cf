// A Jalali date with a wall-clock time, and its conversion from a local Gregorian
// date-time. The agent prompt's date line and the datetime tool start here.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/result.hpp"
#include "jalali/algorithm.hpp"

namespace jalali::datetime {

// A local date-time without time zone: Gregorian date, seconds since midnight and a
// nanosecond fraction. A leap second is carried as a fraction of 1,000,000,000 or more.
struct NaiveDateTime {
  int32_t year = 1970;
  uint32_t month = 1, day = 1;
  uint32_t seconds_of_day = 0;
  uint32_t nanosecond = 0;

  // From the standard library's local time (which has no leap seconds).
  static NaiveDateTime from_local(std::chrono::local_time<std::chrono::nanoseconds> t);
};

struct JalaliDateTime {
  int32_t year = 0;
  uint32_t month = 0, day = 0;
  uint32_t hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;

  JalaliDate date() const { return {year, month, day}; }
  static core::Result<JalaliDateTime> from_naive_datetime(const NaiveDateTime& dt);
  friend bool operator==(const JalaliDateTime&, const JalaliDateTime&) = default;
};

}  // namespace jalali::datetime
