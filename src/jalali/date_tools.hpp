// The agent tool persian_date_convert and the date-reading helpers beneath it: deciding
// whether a text looks like a Jalali date and reading Jalali and Gregorian dates leniently.
// The tool set (tools::Tools) forwards its persian_date_convert call here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jalali/algorithm.hpp"

namespace tools::time {

// True when the text has a Persian or Arabic-Indic digit, a Persian month name anywhere, or
// starts with exactly four ASCII digits worth 1300-1499.
bool looks_jalali(std::string_view text);

// Numeric (with "/" or "-"), then "%d %B %Y", "%-d %B %Y" and "%Y %B %d".
std::optional<jalali::JalaliDate> parse_jalali(std::string_view text);

// The whole text as year-month-day with "-", "/" or "." and ASCII digits only. The year
// (optional sign) lies within +-32767, month and day have one or two digits; whether the
// day exists is left to the caller, which reports an impossible date as such.
std::optional<jalali::Ymd> parse_gregorian(std::string_view text);

}  // namespace tools::time

namespace tools::persian_tools {

// Converts between the calendars; `direction` picks the way ("g2j", "to_gregorian", ...) or,
// when it names none, the date's look decides. Always answers one line of text.
std::string persian_date_convert(std::string_view date, std::string_view direction);

}  // namespace tools::persian_tools
