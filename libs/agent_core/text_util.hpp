// Byte-string helpers shared inside the library.
#pragma once

#include <string>
#include <string_view>

namespace agent_core::text {

// Removes Unicode white space at both ends (ASCII blanks plus the UTF-8 encoded spaces).
std::string_view trim(std::string_view s);
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view prefix);

}  // namespace agent_core::text
