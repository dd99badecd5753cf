// Standard Base64 (RFC 4648 alphabet) with "=" padding: the one encoder every area uses.
// Decoders stay with their callers, which each report malformed text in their own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);
// Canonical padded Base64 only (whole groups, canonical padding, zero leftover bits); none
// for anything else.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace core
