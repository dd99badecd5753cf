// The records that carry a captured page through capture, tree construction and
// serialization, and the questions asked of one node wherever it sits: its tag, whether it
// really scrolls, how far it is scrolled, and the text below it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace dererir_ude::dom::views {

using core::json::Json;

struct DomRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DomRect&) const = default;
};

struct EnhancedSnapshotNode {
  std::optional<bool> is_clickable;  // true or absent, never false
  std::optional<std::string> cursor_style;
  std::optional<DomRect> bounds;        // CSS pixels of the node's own document
  std::optional<DomRect> client_rects;  // as delivered, not scaled
  std::optional<DomRect> scroll_rects;  // as delivered, not scaled
  std::optional<std::map<std::string, std::string>> computed_styles;  // absent rather than empty
  std::optional<int32_t> paint_order;
  std::optional<int32_t> stacking_contexts;
};

struct EnhancedAxProperty {
  std::string name;
  std::optional<Json> value;
};

struct EnhancedAxNode {
  std::string ax_node_id;
  bool ignored = false;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<EnhancedAxProperty> properties;
  std::vector<std::string> child_ids;

  // The first property of that name decides: its value when it is a JSON string, else absent.
  std::optional<std::string> property_str(const std::string& name) const;
};

struct ScrollInfo {
  double scroll_top = 0, scroll_left = 0, scroll_height = 0, scroll_width = 0;
  double visible_height = 0, visible_width = 0;
  double content_above = 0, content_below = 0, content_left = 0, content_right = 0;
  double vertical_scroll_percentage = 0, horizontal_scroll_percentage = 0;
  double pages_above = 0, pages_below = 0, total_pages = 0;
  bool can_scroll_up = false, can_scroll_down = false, can_scroll_left = false, can_scroll_right = false;
};

struct EnhancedDomTreeNode {
  int32_t node_id = 0;
  int32_t backend_node_id = 0;
  int32_t node_type = 1;
  std::string node_name;
  std::string node_value;
  std::unordered_map<std::string, std::string> attributes;
  std::optional<bool> is_scrollable;
  std::optional<bool> is_visible;
  std::optional<DomRect> absolute_position;
  std::string target_id;
  std::optional<std::string> frame_id;
  std::optional<std::string> session_id;
  std::unique_ptr<EnhancedDomTreeNode> content_document;
  std::optional<std::string> shadow_root_type;
  std::vector<EnhancedDomTreeNode> shadow_roots;
  std::optional<int32_t> parent_node_id;
  std::vector<EnhancedDomTreeNode> children_nodes;
  std::optional<EnhancedAxNode> ax_node;
  std::optional<EnhancedSnapshotNode> snapshot_node;
  std::vector<Json> compound_components;
  bool has_js_click_listener = false;
  std::vector<Json> hidden_elements_info;
  bool has_hidden_content = false;
  std::string uuid;
  std::string xpath;

  EnhancedDomTreeNode() = default;
  // Copies the whole sub-tree, content document included.
  EnhancedDomTreeNode(const EnhancedDomTreeNode& o);
  EnhancedDomTreeNode& operator=(const EnhancedDomTreeNode& o);
  EnhancedDomTreeNode(EnhancedDomTreeNode&&) noexcept = default;
  EnhancedDomTreeNode& operator=(EnhancedDomTreeNode&&) noexcept = default;

  // A node with a fresh UUID, empty child lists, no content document and an empty path.
  static EnhancedDomTreeNode make(int32_t node_id, int32_t backend_node_id, int32_t node_type,
                                  std::string node_name, std::string node_value,
                                  std::unordered_map<std::string, std::string> attributes,
                                  std::optional<bool> is_scrollable, std::optional<bool> is_visible,
                                  std::optional<DomRect> absolute_position, std::string target_id,
                                  std::optional<std::string> frame_id, std::optional<std::string> session_id,
                                  std::optional<std::string> shadow_root_type,
                                  std::optional<int32_t> parent_node_id, std::optional<EnhancedAxNode> ax_node,
                                  std::optional<EnhancedSnapshotNode> snapshot_node, bool has_js_click_listener);

  std::string tag_name() const;
  bool is_actually_scrollable() const;
  std::optional<ScrollInfo> scroll_info() const;
  std::string get_scroll_info_text() const;
  bool should_show_scroll_info() const;
  // Appends text-node values below this node; max_depth -1 means no limit.
  void collect_text(int32_t depth, int32_t max_depth, std::vector<std::string>& out) const;
  std::string get_all_children_text(int32_t max_depth) const;
};

struct SimplifiedNode {
  std::optional<uint64_t> interactive_index;
  std::vector<SimplifiedNode> children;
  std::shared_ptr<const EnhancedDomTreeNode> enhanced_node;
  bool is_interactive = false;
  bool is_new = false;
  bool ignored_by_paint_order = false;
  bool excluded_by_parent = false;
  bool is_shadow_host = false;
  bool has_compound_components = false;
};

struct SerializedDomState {
  std::optional<SimplifiedNode> root;
  std::map<uint64_t, std::shared_ptr<const EnhancedDomTreeNode>> selector_map;

  // The indexed page text a model reads; without a list the default attribute allow list.
  std::string llm_representation(const std::vector<std::string>* include_attributes = nullptr) const;
};

// Fixed notation with `decimals` digits, correctly rounded, halves to even.
std::string fixed(double v, int decimals);
// Rounds half away from zero.
double round_half_away(double v);

}  // namespace dererir_ude::dom::views
