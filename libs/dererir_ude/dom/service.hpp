// Page capture and enhanced-tree construction for one page target: the DOM tree, layout
// snapshot, accessibility trees of every frame, device pixel ratio and the elements with
// script click listeners, merged into one tree of enhanced nodes with visibility and paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "dererir_ude/cdp/types.hpp"
#include "dererir_ude/dom/session_port.hpp"
#include "dererir_ude/dom/snapshot.hpp"
#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::service {

using core::json::Json;
using views::EnhancedDomTreeNode;

struct AllTrees {
  Json snapshot;
  cdp::types::DomNode dom_tree;
  std::vector<cdp::types::AxNode> ax_tree;
  std::set<int32_t> js_click_listener_backend_ids;
  double device_pixel_ratio = 1.0;
};

using Timings = std::map<std::string, double>;
using NodeLookup = std::unordered_map<int32_t, EnhancedDomTreeNode>;
using FrameList = std::vector<std::shared_ptr<const EnhancedDomTreeNode>>;

// Milliseconds on the monotonic clock since `start`.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// Frame ids of a "Page.getFrameTree" node, pre-order, the main frame first.
void collect_frame_ids(const Json& frame_tree, std::vector<std::string>& out);

// The element-listener search run in the page: null without getEventListeners or with more
// than 10000 elements, a marker text past 100 hits, else the array of elements.
extern const char* const kClickListenerScript;
inline constexpr const char* kTooManyListeners = "__dererir_ude_too_many_click_listeners__";

bool is_element_visible_according_to_all_parents(const EnhancedDomTreeNode& node, const FrameList& html_frames,
                                                  std::optional<int32_t> viewport_threshold);

// One serialized page read: the reduced tree with its selector map, the captured tree the
// reduced tree shares its nodes with, and the capture timings.
struct SerializedDomResult {
  views::SerializedDomState serialized_state;
  std::shared_ptr<const EnhancedDomTreeNode> enhanced_root;
  Timings timings;
};

struct DomService {
  std::optional<int32_t> viewport_threshold;
  size_t max_iframes = 100;
  size_t max_iframe_depth = 5;
  bool cross_origin_iframes = false;
  bool paint_order_filtering = true;
  std::shared_ptr<session_port::BrowserSessionPort> browser_session;

  // A service with the session's profile values and the given threshold.
  static DomService for_session(std::shared_ptr<session_port::BrowserSessionPort> session,
                                std::optional<int32_t> viewport_threshold);

  core::Result<AllTrees> get_all_trees(const std::string& target_id) const;
  std::set<int32_t> detect_js_click_listeners(const std::string& session_id) const;
  core::Result<Json> get_ax_tree_for_all_frames(const std::string& session_id) const;
  static double compute_dpr(const Json& layout_metrics);
  static void enrich_text_nodes_from_snapshot(const Json& snapshot, cdp::types::DomNode& root);

  // Capture, lookups, tree build and hidden-content notes, with the five timings.
  core::Result<std::pair<EnhancedDomTreeNode, Timings>> get_dom_tree(const std::string& target_id) const;
  // The tree of an already captured page (what get_dom_tree does after the capture).
  core::Result<EnhancedDomTreeNode> build_from(const AllTrees& trees, const std::string& target_id,
                                               Timings* timings = nullptr) const;
  core::Result<EnhancedDomTreeNode> build_tree_core(
      const cdp::types::DomNode& root, const std::unordered_map<int32_t, views::EnhancedAxNode>& ax_lookup,
      const snapshot::SnapshotLookup& snapshot_lookup, const FrameList& html_frames, views::DomRect frame_offset,
      const std::set<int32_t>& js_click_ids, const std::string& target_id, size_t max_depth) const;

  // Captures the session's active page and serializes it; `previous` only decides the new marks.
  // Fails "No active page target" before any DevTools command, with the capture's error, or
  // with "Serialization failed: " and the detail.
  core::Result<SerializedDomResult> get_serialized_dom_tree(const views::SerializedDomState* previous) const;

  static std::string compute_xpath(const EnhancedDomTreeNode& node, const NodeLookup& node_lookup);
  static void count_hidden_elements_in_iframes(EnhancedDomTreeNode& root);
  static void collect_hidden_elements(const EnhancedDomTreeNode& node, std::vector<Json>& out, double viewport_height);
  static bool has_any_hidden_content(const EnhancedDomTreeNode& node);
};

}  // namespace dererir_ude::dom::service
