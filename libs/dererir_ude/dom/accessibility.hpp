// Accessibility nodes of every frame turned into lookup records keyed by backend DOM node id.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dererir_ude/cdp/types.hpp"
#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::accessibility {

std::optional<std::string> ax_value_to_string(const cdp::types::AxValue& v);
std::vector<views::EnhancedAxNode> parse_ax_nodes(const std::vector<cdp::types::AxNode>& nodes);
// A later node with the same backend id replaces the earlier one; nodes without one are left out.
std::unordered_map<int32_t, views::EnhancedAxNode> build_ax_lookup(const std::vector<cdp::types::AxNode>& nodes);

}  // namespace dererir_ude::dom::accessibility
