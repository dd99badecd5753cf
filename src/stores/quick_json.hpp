// A quick reader of JSON texts that are already known to be valid UTF-8 (store files read
// through read_store_text), for the session files a long chat makes large. It builds the
// very value core::json::parse builds (same number kinds, a repeated member name keeping its
// first place and last value, the same depth limit) and answers nothing for any text it does
// not take, so the caller falls back to core::json::parse, which then reports the error.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace stores {

std::optional<core::json::Json> quick_parse(std::string_view text);

}  // namespace stores
