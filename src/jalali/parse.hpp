// Reading numeric Jalali dates ("1403/01/15", "۱۴۰۳-۱-۱۵"). The functions are the static
// members JalaliDate::parse and JalaliDate::from_string declared in algorithm.hpp; this
// header gathers what a caller needs to use them.
#pragma once

#include "jalali/algorithm.hpp"
#include "jalali/error.hpp"
