// Full Unicode case mapping for the text methods lower(), upper() and capitalize(): the
// one-to-many mappings of SpecialCasing (ß -> SS, ﬁ -> FI) on top of the simple mappings.
#pragma once

#include <string>
#include <string_view>

namespace executor::casing {

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

}  // namespace executor::casing
