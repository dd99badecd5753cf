/*
 * Finds nodes hidden behind opaque boxes by working from the topmost paint order down. Each
 * session and frame pair has its own union of covered area, and a node is tested against what was
 * painted above it before its own box joins that union. The union is kept as disjoint rectangles,
 * so testing and adding both come down to cutting rectangles apart. The results are written as
 * flags on the nodes at the end, and the tree's shape isn't changed.
 */
#include "dererir_ude/dom/paint_order.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>

#include "dererir_ude/dom/numbers.hpp"

namespace dererir_ude::dom::paint_order {

namespace {

// Boxes that merely share an edge don't overlap.
bool overlaps(const Rect& p, const Rect& s) {
  return !(s.x1 >= p.x2 || p.x1 >= s.x2 || s.y1 >= p.y2 || p.y1 >= s.y2);
}

// Replaces every piece overlapping s by what of it lies outside s.
void subtract(std::vector<Rect>& pieces, const Rect& s) {
  std::vector<Rect> out;
  // One piece can split into four, a net gain of three.
  out.reserve(pieces.size() + 3);
  for (const Rect& p : pieces) {
    if (!overlaps(p, s)) {
      out.push_back(p);
      continue;
    }
    // The strips above and below take the full width, and those at the sides only the shared
    // height, so the parts never overlap. Cutting (2,2,8,8) from (0,0,10,10) leaves (0,0,10,2),
    // (0,8,10,10), (0,2,2,8) and (8,2,10,8).
    if (s.y1 > p.y1) out.push_back({p.x1, p.y1, p.x2, s.y1});
    if (p.y2 > s.y2) out.push_back({p.x1, s.y2, p.x2, p.y2});
    double top = std::fmax(p.y1, s.y1), bottom = std::fmin(p.y2, s.y2);
    if (s.x1 > p.x1) out.push_back({p.x1, top, s.x1, bottom});
    if (p.x2 > s.x2) out.push_back({s.x2, top, p.x2, bottom});
  }
  pieces.swap(out);
}

// (session text, frame present, frame id)
using GroupKey = std::tuple<std::string, bool, std::string>;

// node points into the tree being walked, so no children vector may change while entries are in
// use.
struct Entry {
  GroupKey key;
  views::SimplifiedNode* node;
  Rect rect;
  int32_t paint_order;
  bool transparent;
};

bool is_transparent(const views::EnhancedSnapshotNode& s) {
  if (!s.computed_styles) return false;
  const auto& st = *s.computed_styles;
  auto bg = st.find("background-color");
  // An absent background counts as fully transparent. The comparison is textual, so only this
  // exact spelling matches.
  std::string background = bg == st.end() ? "rgba(0, 0, 0, 0)" : bg->second;
  if (background == "rgba(0, 0, 0, 0)") return true;
  auto op = st.find("opacity");
  if (op != st.end()) {
    auto v = numbers::parse_f64(op->second);
    // An opacity of 0.8 still hides what lies below, and one that can't be parsed is ignored.
    if (v && *v < 0.8) return true;
  }
  return false;
}

}  // namespace

bool RectUnionPure::contains(const Rect& r) const {
  if (rects.empty()) return false;
  std::vector<Rect> pieces{r};
  for (const Rect& u : rects) {
    subtract(pieces, u);
    if (pieces.empty()) return true;
  }
  return false;
}

void RectUnionPure::add(const Rect& r) {
  // Once the union is full, further area is dropped. Nodes below may then be kept although they
  // are covered, but none is hidden wrongly.
  if (rects.size() >= max_rects || contains(r)) return;
  std::vector<Rect> pieces{r};
  for (const Rect& u : rects) {
    if (pieces.empty()) break;
    subtract(pieces, u);
  }
  for (const Rect& p : pieces) {
    if (rects.size() >= max_rects) break;
    rects.push_back(p);
  }
}

void remove_occluded(views::SimplifiedNode& root) {
  std::vector<Entry> entries;
  std::vector<views::SimplifiedNode*> stack{&root};
  while (!stack.empty()) {
    views::SimplifiedNode* n = stack.back();
    stack.pop_back();
    const auto& en = n->enhanced_node;
    if (en && en->snapshot_node && en->snapshot_node->bounds && en->snapshot_node->paint_order) {
      const auto& b = *en->snapshot_node->bounds;
      // The separate presence flag keeps a node without a frame id apart from one whose frame id
      // is empty.
      entries.push_back({GroupKey{en->session_id.value_or(""), en->frame_id.has_value(), en->frame_id.value_or("")}, n,
                         Rect{b.x, b.y, b.x + b.width, b.y + b.height}, *en->snapshot_node->paint_order,
                         is_transparent(*en->snapshot_node)});
    }
    for (auto& c : n->children) stack.push_back(&c);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.paint_order > b.paint_order; });

  std::map<GroupKey, RectUnionPure> unions;
  std::unordered_set<const views::SimplifiedNode*> occluded;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    while (j < entries.size() && entries[j].paint_order == entries[i].paint_order) ++j;
    // Nodes of equal paint order are all tested before any of them is added, so they can't hide
    // one another or themselves.
    for (size_t k = i; k < j; ++k) {
      auto it = unions.find(entries[k].key);
      if (it != unions.end() && it->second.contains(entries[k].rect)) occluded.insert(entries[k].node);
    }
    for (size_t k = i; k < j; ++k) {
      // A transparent box covers nothing, yet it was tested above and may itself be covered.
      if (entries[k].transparent) continue;
      unions[entries[k].key].add(entries[k].rect);
    }
    i = j;
  }
  if (occluded.empty()) return;
  stack.assign(1, &root);
  while (!stack.empty()) {
    views::SimplifiedNode* n = stack.back();
    stack.pop_back();
    if (occluded.count(n)) n->ignored_by_paint_order = true;
    for (auto& c : n->children) stack.push_back(&c);
  }
}

}  // namespace dererir_ude::dom::paint_order
