// The standard reason phrases of HTTP status codes, as registered with IANA.
#pragma once

#include <string_view>

namespace core::http_status {

// The registered reason phrase of `status` ("See Other" for 303); empty for a code that has
// none.
std::string_view reason_phrase(int status);

}  // namespace core::http_status
