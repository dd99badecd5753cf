/*
 * Flattens DevTools accessibility nodes into the view records used for lookup. parse_ax_nodes
 * converts a list one for one, reducing role, name and description to text through
 * ax_value_to_string, and build_ax_lookup then keys those records by backend DOM node id.
 */
#include "dererir_ude/dom/accessibility.hpp"

namespace dererir_ude::dom::accessibility {

// Only scalars have a text form: true gives "true", 2 gives "2", while null, arrays and objects
// give nothing.
std::optional<std::string> ax_value_to_string(const cdp::types::AxValue& v) {
  if (!v.value) return std::nullopt;
  const auto& j = *v.value;
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number()) return core::json::dump_compact(j);
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

// Output and input match index for index; build_ax_lookup depends on that, so no node may be
// skipped here.
std::vector<views::EnhancedAxNode> parse_ax_nodes(const std::vector<cdp::types::AxNode>& nodes) {
  std::vector<views::EnhancedAxNode> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    views::EnhancedAxNode e;
    e.ax_node_id = n.node_id;
    e.ignored = n.ignored;
    if (n.role) e.role = ax_value_to_string(*n.role);
    if (n.name) e.name = ax_value_to_string(*n.name);
    if (n.description) e.description = ax_value_to_string(*n.description);
    for (const auto& p : n.properties) {
      views::EnhancedAxProperty ep;
      ep.name = p.name;
      // A property without a value is still listed, by name alone.
      if (p.value && p.value->value) ep.value = *p.value->value;
      e.properties.push_back(std::move(ep));
    }
    if (n.child_ids) e.child_ids = *n.child_ids;
    out.push_back(std::move(e));
  }
  return out;
}

std::unordered_map<int32_t, views::EnhancedAxNode> build_ax_lookup(const std::vector<cdp::types::AxNode>& nodes) {
  auto parsed = parse_ax_nodes(nodes);
  std::unordered_map<int32_t, views::EnhancedAxNode> out;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].backend_dom_node_id) out[*nodes[i].backend_dom_node_id] = parsed[i];
  return out;
}

}  // namespace dererir_ude::dom::accessibility
