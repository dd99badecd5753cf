// Digit scripts: Persian (U+06F0-U+06F9) and Arabic-Indic (U+0660-U+0669) digits are
// accepted wherever a Jalali date is read; outputs use ASCII digits except Persian readings.
#pragma once

#include <string>
#include <string_view>

namespace jalali::digits {

// Persian and Arabic-Indic digits to ASCII; everything else unchanged.
std::string to_latin(std::string_view text);
// ASCII and Arabic-Indic digits to Persian; everything else unchanged.
std::string to_persian(std::string_view text);

// The value 0-9 of an ASCII, Persian or Arabic-Indic digit, or -1.
int digit_value(char32_t c);

}  // namespace jalali::digits
