// Standard Base64 (RFC 4648 alphabet, "=" padding required), decoded strictly.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dererir_ude::cdp {

core::Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace dererir_ude::cdp
