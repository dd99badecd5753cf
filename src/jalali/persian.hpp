// Persian date readings: the lines that put a Jalali date in front of the agent and the
// user, naming weekday, month and season in Persian and in English. The agent run's message
// builder and the datetime tool insert jalali_from_datetime's line unchanged.
#pragma once

#include <string>
#include <utility>

#include "jalali/algorithm.hpp"
#include "jalali/datetime.hpp"

namespace persian {

// (Persian reading, English reading) of a valid Jalali date, e.g.
// ("چهارشنبه، ۱۵ فروردین ۱۴۰۳ (بهار)", "Wednesday, 15 Farvardin 1403 (Spring)").
std::pair<std::string, std::string> date_readings(const jalali::JalaliDate& date);

// "1403/01/15 — <Persian reading> [<English reading>]".
std::string jalali_date_string(const jalali::JalaliDate& date);

// "Jalali (Persian): 1403/01/15 08:05:09 — ..." for a local date-time; a conversion failure
// is folded into the line ("Jalali (Persian): unavailable (...)"), so it never fails.
std::string jalali_from_datetime(const jalali::datetime::NaiveDateTime& local);

// English names shared with the date tools.
std::string_view english_weekday_name(unsigned weekday);  // 0 = Saturday
std::string_view latin_month_name(uint32_t month);        // Farvardin ...
std::string_view english_season_name(uint32_t month);

}  // namespace persian
