/*
 * Composes one-line readings of a Jalali date in Persian and English. date_readings builds the
 * pair from the name tables and the weekday index, and the two line builders put a numeric form
 * from format_internal in front of it. A date-time is first converted to its Jalali form, and a
 * failed conversion becomes part of the returned line.
 */
#include "jalali/persian.hpp"

#include "jalali/digits.hpp"
#include "jalali/format.hpp"

namespace persian {
namespace {

constexpr std::string_view kEnglishWeekdays[7] = {"Saturday",  "Sunday",   "Monday", "Tuesday",
                                                  "Wednesday", "Thursday", "Friday"};
constexpr std::string_view kLatinMonths[12] = {"Farvardin", "Ordibehesht", "Khordad", "Tir",
                                               "Mordad",    "Shahrivar",   "Mehr",    "Aban",
                                               "Azar",      "Dey",         "Bahman",  "Esfand"};
constexpr std::string_view kEnglishSeasons[4] = {"Spring", "Summer", "Autumn", "Winter"};

}  // namespace

// The index wraps, so no value reads past the table; 7 gives "Saturday" again.
std::string_view english_weekday_name(unsigned w) { return kEnglishWeekdays[w % 7]; }
std::string_view latin_month_name(uint32_t m) { return kLatinMonths[(m - 1) % 12]; }
// Three months share a season: month 7 gives (6 % 12) / 3 = 2, "Autumn". The subtraction is
// unsigned, so month 0 wraps to index 3 of 12, not to the last month.
std::string_view english_season_name(uint32_t m) { return kEnglishSeasons[((m - 1) % 12) / 3]; }

std::pair<std::string, std::string> date_readings(const jalali::JalaliDate& date) {
  unsigned w = jalali::weekday_index(date);
  std::string fa_date = jalali::digits::to_persian(std::to_string(date.day) + " " +
                                                    std::string(jalali::persian_month_name(date.month)) +
                                                    " " + std::to_string(date.year));
  std::string fa = std::string(jalali::persian_weekday_name(w)) + "\u060c " + fa_date + " (" +
                   std::string(jalali::persian_season_name(date.month)) + ")";
  std::string en = std::string(english_weekday_name(w)) + ", " + std::to_string(date.day) + " " +
                   std::string(latin_month_name(date.month)) + " " + std::to_string(date.year) +
                   " (" + std::string(english_season_name(date.month)) + ")";
  return {fa, en};
}

std::string jalali_date_string(const jalali::JalaliDate& date) {
  auto [fa, en] = date_readings(date);
  // The format holds date directives only, so no date-time source is needed.
  return jalali::format::format_internal("%Y/%m/%d", &date, nullptr) + " \u2014 " + fa + " [" + en +
         "]";
}

std::string jalali_from_datetime(const jalali::datetime::NaiveDateTime& local) {
  auto r = jalali::datetime::JalaliDateTime::from_naive_datetime(local);
  if (!r) return "Jalali (Persian): unavailable (" + r.error().message + ")";
  // The readings and the date directives use this date, while the time directives read the
  // converted date-time itself.
  jalali::JalaliDate date = r->date();
  auto [fa, en] = date_readings(date);
  return "Jalali (Persian): " + jalali::format::format_internal("%Y/%m/%d %H:%M:%S", &date, &*r) +
         " \u2014 " + fa + " [" + en + "]";
}

}  // namespace persian
