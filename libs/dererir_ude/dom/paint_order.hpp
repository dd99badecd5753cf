// Marks the elements of a reduced tree that opaque elements painted above them cover
// completely, group by group (session and frame), from the layout snapshot's paint order,
// bounds, background colour and opacity.
#pragma once

#include <cstddef>
#include <vector>

#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::dom::paint_order {

// Left, top, right, bottom.
struct Rect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const Rect&) const = default;
};

// The covered area of one group: pieces whose interiors never overlap, at most max_rects.
struct RectUnionPure {
  std::vector<Rect> rects;
  size_t max_rects = 5000;

  // Whether r lies entirely within the union; false for an empty union. No tolerance.
  bool contains(const Rect& r) const;
  // Adds what of r is not covered yet, piece by piece while there is room.
  void add(const Rect& r);
};

// Sets ignored_by_paint_order on every node below and including root that is covered.
void remove_occluded(views::SimplifiedNode& root);

}  // namespace dererir_ude::dom::paint_order
