// Parsing that remembers where each value ended, for readers that report a line and column
// for a value they found wrong in the tree.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace core::json {

// parse_strict that also gives, for every value in document order (a container before its
// members), the number of characters read when that value ended.
Result<Json> parse_strict_located(std::string_view text, std::vector<size_t>& ends);

}  // namespace core::json
