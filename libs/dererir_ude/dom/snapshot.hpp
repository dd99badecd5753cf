// The layout snapshot ("DOMSnapshot.captureSnapshot": columnar, index-based, every frame
// document) decoded into one entry per backend node id. Never fails: missing or mistyped
// members leave the matching fields absent or empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::snapshot {

using core::json::Json;

// The computed styles the capture asks for; answers are decoded by position in this order.
inline constexpr const char* kSnapshotStyleNames[] = {
    "display", "visibility", "opacity", "overflow", "overflow-x", "overflow-y",
    "cursor",  "pointer-events", "position", "background-color"};

struct SnapshotNodeEntry {
  int32_t backend_node_id = 0;
  std::optional<bool> is_clickable;
  std::optional<std::string> cursor_style;
  std::optional<views::DomRect> bounds;
  std::optional<views::DomRect> client_rects;
  std::optional<views::DomRect> scroll_rects;
  std::map<std::string, std::string> computed_styles;
  std::optional<int32_t> paint_order;
  std::optional<int32_t> stacking_contexts;

  views::EnhancedSnapshotNode into_enhanced() &&;
};

using SnapshotLookup = std::unordered_map<int32_t, SnapshotNodeEntry>;

SnapshotLookup build_snapshot_lookup(const Json& snapshot, double device_pixel_ratio);

// A JSON integer (no fraction or exponent, fits 64 signed bits) narrowed to its low 32 bits.
std::optional<int32_t> read_i32(const Json& v);
// A non-negative integer below `len`.
std::optional<size_t> read_index(const Json& v, size_t len);
// snapshot index -> backend id map of one document's "nodes"."backendNodeId" (last index wins).
std::unordered_map<int32_t, size_t> backend_index_map(const Json& nodes);

}  // namespace dererir_ude::dom::snapshot
