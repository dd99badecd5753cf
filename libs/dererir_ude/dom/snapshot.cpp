/*
 * Joins the parallel arrays of a layout snapshot into entries that can be looked up by backend
 * node id. build_snapshot_lookup takes one document at a time, maps node indices to layout rows,
 * and reads the columns at the row it finds. The small readers before it turn a wrong type or a
 * bad index into an absent value, so malformed input thins out an entry instead of stopping the
 * decode. A finished entry is then moved by into_enhanced into the form that tree nodes carry.
 */
#include "dererir_ude/dom/snapshot.hpp"

#include <cmath>
#include <unordered_set>

namespace dererir_ude::dom::snapshot {

std::optional<int32_t> read_i32(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // The value passes through unsigned types, so narrowing keeps the low 32 bits: 4294967297
    // becomes 1.
    return static_cast<int32_t>(static_cast<uint32_t>(u));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())));
}

std::optional<size_t> read_index(const Json& v, size_t len) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX) || u >= len) return std::nullopt;
    return static_cast<size_t>(u);
  }
  int64_t s = v.get<int64_t>();
  if (s < 0 || static_cast<uint64_t>(s) >= len) return std::nullopt;
  return static_cast<size_t>(s);
}

// Gives a shared null value when obj is not an object or lacks the key, so lookups can be chained
// without checks in between. Otherwise the reference points into obj and must not outlive it.
static const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

static double num(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Reads row j as x, y, width and height, each divided by scale: with scale 2, [20, 40, 200, 100]
// gives 10, 20, 100, 50. A short or missing row gives nothing, while a non-numeric cell counts as
// 0.
static std::optional<views::DomRect> rect_at(const Json& arr, size_t j, double scale) {
  if (!arr.is_array() || j >= arr.size()) return std::nullopt;
  const Json& e = arr[j];
  if (!e.is_array() || e.size() < 4) return std::nullopt;
  return views::DomRect{num(e[0]) / scale, num(e[1]) / scale, num(e[2]) / scale, num(e[3]) / scale};
}

std::unordered_map<int32_t, size_t> backend_index_map(const Json& nodes) {
  std::unordered_map<int32_t, size_t> out;
  const Json& ids = member(nodes, "backendNodeId");
  if (!ids.is_array()) return out;
  for (size_t i = 0; i < ids.size(); ++i)
    if (auto b = read_i32(ids[i])) out[*b] = i;
  return out;
}

SnapshotLookup build_snapshot_lookup(const Json& snap, double dpr) {
  SnapshotLookup result;
  double scale = dpr > 0 ? dpr : 1.0;  // NaN fails the comparison too
  const Json& docs = member(snap, "documents");
  if (!docs.is_array() || docs.empty()) return result;
  const Json& strings_m = member(snap, "strings");
  static const Json kEmpty = Json::array();
  const Json& strings = strings_m.is_array() ? strings_m : kEmpty;
  for (const Json& doc : docs) {
    const Json& nodes = member(doc, "nodes");
    const Json& layout = member(doc, "layout");
    // Node indices are local to a document, so this map and the layout map are rebuilt for each
    // one.
    auto backend = backend_index_map(nodes);
    std::unordered_map<size_t, size_t> layout_of;
    if (const Json& ni = member(layout, "nodeIndex"); ni.is_array()) {
      for (size_t j = 0; j < ni.size(); ++j) {
        if (!ni[j].is_number_integer()) continue;
        if (ni[j].is_number_unsigned() && ni[j].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
        int64_t n = ni[j].get<int64_t>();
        if (n < 0) continue;  // can never match a snapshot index
        // emplace keeps the first layout row when a node index is listed twice.
        layout_of.emplace(static_cast<size_t>(n), j);
      }
    }
    std::unordered_set<int64_t> clickable;
    if (const Json& ci = member(member(nodes, "isClickable"), "index"); ci.is_array())
      for (const Json& v : ci)
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
          clickable.insert(v.get<int64_t>());
    const Json& bounds = member(layout, "bounds");
    const Json& styles = member(layout, "styles");
    const Json& paint = member(layout, "paintOrders");
    const Json& client = member(layout, "clientRects");
    const Json& scroll = member(layout, "scrollRects");
    const Json& stacking = member(member(layout, "stackingContexts"), "index");
    for (const auto& [b, i] : backend) {
      SnapshotNodeEntry e;
      e.backend_node_id = b;
      // A node that is not listed keeps an absent flag, not false.
      if (clickable.count(static_cast<int64_t>(i))) e.is_clickable = true;
      auto lj = layout_of.find(i);
      if (lj != layout_of.end()) {
        size_t j = lj->second;
        e.bounds = rect_at(bounds, j, scale);
        if (styles.is_array() && j < styles.size() && styles[j].is_array() && !styles[j].empty()) {
          const Json& row = styles[j];
          // Styles are matched to names by position, so the shorter of the two lists bounds the
          // loop.
          size_t n = std::min(row.size(), std::size(kSnapshotStyleNames));
          for (size_t k = 0; k < n; ++k) {
            // A cell is an index into the shared string table; a bad one skips that style alone.
            auto si = read_index(row[k], strings.size());
            if (si && strings[*si].is_string()) e.computed_styles[kSnapshotStyleNames[k]] = strings[*si].get<std::string>();
          }
        }
        if (auto c = e.computed_styles.find("cursor"); c != e.computed_styles.end()) e.cursor_style = c->second;
        if (paint.is_array() && j < paint.size()) e.paint_order = read_i32(paint[j]);
        // Only bounds are divided by the pixel ratio; these two rectangles keep their captured
        // values.
        e.client_rects = rect_at(client, j, 1.0);
        e.scroll_rects = rect_at(scroll, j, 1.0);
        if (stacking.is_array() && j < stacking.size()) e.stacking_contexts = read_i32(stacking[j]);
      }
      // The map spans all documents, so an id that recurs in a later document replaces the earlier
      // entry.
      result[b] = std::move(e);
    }
  }
  return result;
}

views::EnhancedSnapshotNode SnapshotNodeEntry::into_enhanced() && {
  views::EnhancedSnapshotNode s;
  s.is_clickable = is_clickable;
  s.cursor_style = std::move(cursor_style);
  s.bounds = bounds;
  s.client_rects = client_rects;
  s.scroll_rects = scroll_rects;
  // An empty map stays absent, because is_actually_scrollable falls back to the tag name only when
  // there are no styles at all.
  if (!computed_styles.empty()) s.computed_styles = std::move(computed_styles);
  s.paint_order = paint_order;
  s.stacking_contexts = stacking_contexts;
  return s;
}

}  // namespace dererir_ude::dom::snapshot
