// Reading decimal floating-point text the way the page's attribute and style values need it.
#pragma once

#include <optional>
#include <string_view>

namespace dererir_ude::dom::numbers {

// The whole text as a decimal number: optional sign, digits with optional fraction and
// exponent, or the words inf, infinity and nan in any case. No blanks, no hex.
std::optional<double> parse_f64(std::string_view s);

}  // namespace dererir_ude::dom::numbers
