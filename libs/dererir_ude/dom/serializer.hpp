// Reduces an enhanced page tree to what a model should see and act on: simplification,
// occlusion, pruning, box filtering, indices (the elements' backend node ids) and new marks;
// the virtual parts of compound controls; the attribute text and the indexed page text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::utils {

// The text itself when it has at most max_chars characters, else its first max_chars
// characters and "...".
std::string cap_text_length(std::string_view text, size_t max_chars);

}  // namespace dererir_ude::dom::utils

namespace dererir_ude::dom::serializer {

using core::json::Json;
using views::EnhancedDomTreeNode;
using views::SerializedDomState;
using views::SimplifiedNode;

// The attribute and accessibility names the page text shows, in the order it shows them.
const std::vector<std::string>& default_include_attributes();

inline constexpr const char* kEmptyDomText = "Empty DOM tree (you might have to wait for the page to load)";

struct SelectOptionSummary {
  std::vector<std::string> first_options;
  size_t count = 0;
  std::optional<std::string> format_hint;
};

// Trimmed decimal text as a JSON floating-point number; null when unreadable or not finite.
Json safe_parse_number(std::string_view text);
std::optional<double> safe_parse_optional_number(std::string_view text);

// Display form of the serializer's failure.
inline std::string ser_error_text(const std::string& detail) { return "Serialization failed: " + detail; }

class DomTreeSerializer {
 public:
  DomTreeSerializer(EnhancedDomTreeNode root, const SerializedDomState* previous, bool paint_order_filtering,
                    std::optional<std::string> exclusion_id);

  // The reduced tree and its selector map; every call starts again from the unchanged root.
  core::Result<SerializedDomState> serialize();
  // The root, shared read-only with the nodes of the reduced tree.
  std::shared_ptr<const EnhancedDomTreeNode> root() const { return root_node_; }

  static void add_compound_components(SimplifiedNode& node, const EnhancedDomTreeNode& enhanced);
  static SelectOptionSummary extract_select_options(const EnhancedDomTreeNode& select);
  static void collect_options(const EnhancedDomTreeNode& node, std::vector<std::pair<std::string, std::string>>& out);
  static std::string build_attributes_string(const SimplifiedNode& node, const std::vector<std::string>& include);
  static void serialize_tree_inner(const SimplifiedNode& node, const std::vector<std::string>& include, size_t depth,
                                   std::string& out);
  static bool is_propagating_element(const std::string& tag, const std::optional<std::string>& role);

 private:
  std::optional<SimplifiedNode> create_simplified_tree(const EnhancedDomTreeNode& node);
  std::optional<SimplifiedNode> optimize_tree(std::optional<SimplifiedNode> node);
  void filter_tree_recursive(SimplifiedNode& node, const std::optional<views::DomRect>& active_bounds,
                             size_t& excluded, double threshold);
  void assign_interactive_indices_and_mark_new_nodes(SimplifiedNode& node);
  bool is_interactive_cached(const EnhancedDomTreeNode& node);
  bool has_interactive_descendants(const SimplifiedNode& node);
  std::shared_ptr<const EnhancedDomTreeNode> share(const EnhancedDomTreeNode& node) const;

  std::shared_ptr<const EnhancedDomTreeNode> root_node_;
  std::optional<std::string> exclusion_id_;
  std::map<uint64_t, std::shared_ptr<const EnhancedDomTreeNode>> selector_map_;
  std::set<std::pair<std::string, int32_t>> previous_node_keys_;
  std::set<int32_t> reserved_backend_ids_;
  std::map<std::pair<std::optional<std::string>, int32_t>, bool> interactive_cache_;
  double containment_threshold_ = 0.99;
  uint64_t next_index_ = 1;
  bool paint_order_filtering_ = true;
};

}  // namespace dererir_ude::dom::serializer
