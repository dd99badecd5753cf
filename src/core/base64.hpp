// Standard Base64 (RFC 4648 alphabet) with "=" padding: the one encoder every area uses.
// Decoders stay with their callers, which each report malformed text in their own words.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);

}  // namespace core
