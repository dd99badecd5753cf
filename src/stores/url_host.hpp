// The host of an absolute URL as a WHATWG URL parser serialises it (lower-cased and
// IDNA-encoded for special schemes, IPv4 numbers normalised, IPv6 compressed in brackets).
// Only the host is computed; paths, queries and fragments are not validated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stores::url {

// nullopt when the text is not an absolute URL or the URL has no host; an empty text
// when it has an empty host (for example "file:///x").
std::optional<std::string> whatwg_host(std::string_view input);

// Punycode (RFC 3492) of a sequence of code points; used for IDNA labels.
std::string punycode_encode(const std::u32string& label);

}  // namespace stores::url
