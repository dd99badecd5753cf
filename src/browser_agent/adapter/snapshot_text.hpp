// The page snapshot text the model reads: an address and a title line, then one line per
// kept element of the bridge's capture, indented by depth, interactive elements with their
// index.
#pragma once

#include <string>

#include "core/json.hpp"

namespace browser_agent::adapter::snapshot_to_string {

// Appends the lines of `node` and its descendants at `depth`.
void walk(const core::json::Json& node, size_t depth, std::string& out);

// The whole text of a capture record, the empty-page notice included when it is short.
std::string render(const core::json::Json& capture);

}  // namespace browser_agent::adapter::snapshot_to_string
