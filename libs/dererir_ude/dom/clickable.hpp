// Whether one element of the enhanced tree is something a user could click, type into or
// otherwise operate: DOM, accessibility, layout and script click listeners combined.
#pragma once

#include <cstddef>

#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::clickable {

struct ClickableElementDetector {
  static bool is_interactive(const views::EnhancedDomTreeNode& node);
  // An input, select or textarea among the element descendants above `max_depth` levels.
  static bool has_form_control_descendant_inner(const views::EnhancedDomTreeNode& node, size_t depth, size_t max_depth);
};

// Truthiness of an accessibility property value.
bool ax_truthy(const std::optional<core::json::Json>& v);

}  // namespace dererir_ude::dom::clickable
