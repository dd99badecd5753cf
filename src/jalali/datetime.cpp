/*
 * Takes a local time point apart into a Gregorian date, seconds of the day and nanoseconds, then
 * turns that into a Jalali date with hour, minute and second. The second step checks its input
 * again, since a NaiveDateTime can also be filled by hand.
 */
#include "jalali/datetime.hpp"

#include <limits>

#include "jalali/error.hpp"

namespace jalali::datetime {

NaiveDateTime NaiveDateTime::from_local(std::chrono::local_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps `since` non-negative before 1970: one second before the
  // epoch is 1969-12-31 with 86399 seconds.
  auto day_start = floor<days>(t);
  year_month_day ymd{day_start};
  auto since = t - day_start;
  NaiveDateTime out;
  out.year = int32_t(int(ymd.year()));
  out.month = unsigned(ymd.month());
  out.day = unsigned(ymd.day());
  out.seconds_of_day = uint32_t(duration_cast<seconds>(since).count());
  out.nanosecond = uint32_t((since - duration_cast<seconds>(since)).count());
  return out;
}

core::Result<JalaliDateTime> JalaliDateTime::from_naive_datetime(const NaiveDateTime& dt) {
  if (!gregorian_is_valid(dt.year, dt.month, dt.day))
    return Error::invalid_gregorian_date(dt.year, dt.month, dt.day);
  Ymd j = algorithm::g2j(dt.year, dt.month, dt.day);
  // Must come before the year is narrowed to 32 bits: the lowest Gregorian years map below that
  // range.
  if (j.year < std::numeric_limits<int32_t>::min() || j.year > std::numeric_limits<int32_t>::max() ||
      !is_valid(j.year, j.month, j.day))
    return Error::invalid_jalali_date(j.year, j.month, j.day);
  uint32_t s = dt.seconds_of_day;
  if (s >= 86400 || dt.nanosecond >= 1000000000u)
    return Error::invalid_time(s / 3600, (s / 60) % 60, s % 60);
  return JalaliDateTime{int32_t(j.year), j.month, j.day, s / 3600, (s / 60) % 60, s % 60,
                        dt.nanosecond};
}

}  // namespace jalali::datetime
