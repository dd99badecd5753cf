// Key-order helpers for order-keeping JSON objects.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace core::json {

// Removes `key` from the object the way a swap-remove does: the object's last member takes
// the removed member's place in the key order. Returns whether the key was there. A value
// that is not an object is left as it is.
bool swap_remove(Json& obj, std::string_view key);

}  // namespace core::json
