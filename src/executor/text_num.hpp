// Reading numbers from text, shared by int(), float() and f-string placeholders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace executor::text_num {

// An optional "+" or "-" followed by ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> parse_int(std::string_view s);

// An optional sign, then digits with an optional point and fraction (or a point and a
// fraction) and an optional exponent; or inf, infinity, nan in any letter case.
std::optional<double> parse_float(std::string_view s);

// An unsigned decimal (digits, point, exponent) already checked for its syntax; overflow
// gives infinity and underflow zero.
double decimal_to_double(std::string_view digits);

// Truncates toward zero; NaN gives 0. Infinities and values past the 64-bit range give
// nothing: the caller reports an integer overflow.
std::optional<int64_t> checked_trunc(double f);

}  // namespace executor::text_num
