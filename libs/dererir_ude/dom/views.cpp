/*
 * Implements the node record of the enhanced tree: its creation, deep copying, and questions about
 * text and scrolling. A node owns its sub-trees, so copying one duplicates everything below it.
 * The scroll queries build on each other: is_actually_scrollable judges snapshot rectangles and
 * styles, scroll_info turns the rectangles into distances and page counts, and
 * get_scroll_info_text words them, looking inside the content document for an iframe.
 */
#include "dererir_ude/dom/views.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/random.hpp"
#include "core/unicode.hpp"

namespace dererir_ude::dom::views {

// The first property with the wanted name decides: if its value is not a string the answer is
// nothing, even when a later one would match.
std::optional<std::string> EnhancedAxNode::property_str(const std::string& wanted) const {
  for (const auto& p : properties) {
    if (p.name != wanted) continue;
    if (p.value && p.value->is_string()) return p.value->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Written out because content_document is a unique_ptr, which cannot be copied, so its target is
// cloned recursively. A field added to the class must be added here too, or copies silently get
// its default. The uuid is copied as well, so it does not tell a copy from its source.
EnhancedDomTreeNode::EnhancedDomTreeNode(const EnhancedDomTreeNode& o)
    : node_id(o.node_id),
      backend_node_id(o.backend_node_id),
      node_type(o.node_type),
      node_name(o.node_name),
      node_value(o.node_value),
      attributes(o.attributes),
      is_scrollable(o.is_scrollable),
      is_visible(o.is_visible),
      absolute_position(o.absolute_position),
      target_id(o.target_id),
      frame_id(o.frame_id),
      session_id(o.session_id),
      content_document(o.content_document ? std::make_unique<EnhancedDomTreeNode>(*o.content_document) : nullptr),
      shadow_root_type(o.shadow_root_type),
      shadow_roots(o.shadow_roots),
      parent_node_id(o.parent_node_id),
      children_nodes(o.children_nodes),
      ax_node(o.ax_node),
      snapshot_node(o.snapshot_node),
      compound_components(o.compound_components),
      has_js_click_listener(o.has_js_click_listener),
      hidden_elements_info(o.hidden_elements_info),
      has_hidden_content(o.has_hidden_content),
      uuid(o.uuid),
      xpath(o.xpath) {}

EnhancedDomTreeNode& EnhancedDomTreeNode::operator=(const EnhancedDomTreeNode& o) {
  // The full copy is made before the old content is released, so the source may lie inside this
  // node's own sub-tree. The temporary then goes to move assignment, not back to this operator.
  if (this != &o) *this = EnhancedDomTreeNode(o);
  return *this;
}

EnhancedDomTreeNode EnhancedDomTreeNode::make(
    int32_t node_id, int32_t backend_node_id, int32_t node_type, std::string node_name, std::string node_value,
    std::unordered_map<std::string, std::string> attributes, std::optional<bool> is_scrollable,
    std::optional<bool> is_visible, std::optional<DomRect> absolute_position, std::string target_id,
    std::optional<std::string> frame_id, std::optional<std::string> session_id,
    std::optional<std::string> shadow_root_type, std::optional<int32_t> parent_node_id,
    std::optional<EnhancedAxNode> ax_node, std::optional<EnhancedSnapshotNode> snapshot_node,
    bool has_js_click_listener) {
  EnhancedDomTreeNode n;
  n.node_id = node_id;
  n.backend_node_id = backend_node_id;
  n.node_type = node_type;
  n.node_name = std::move(node_name);
  n.node_value = std::move(node_value);
  n.attributes = std::move(attributes);
  n.is_scrollable = is_scrollable;
  n.is_visible = is_visible;
  n.absolute_position = absolute_position;
  n.target_id = std::move(target_id);
  n.frame_id = std::move(frame_id);
  n.session_id = std::move(session_id);
  n.shadow_root_type = std::move(shadow_root_type);
  n.parent_node_id = parent_node_id;
  n.ax_node = std::move(ax_node);
  n.snapshot_node = std::move(snapshot_node);
  n.has_js_click_listener = has_js_click_listener;
  // build_tree_core recognises its markers by an empty uuid, so a real node must get one here.
  n.uuid = core::uuid_v4();
  return n;
}

std::string EnhancedDomTreeNode::tag_name() const { return core::text::to_lower(node_name); }

bool EnhancedDomTreeNode::is_actually_scrollable() const {
  // Only a true flag settles the question; false or unset falls through to the snapshot.
  if (is_scrollable == true) return true;
  if (!snapshot_node || !snapshot_node->scroll_rects || !snapshot_node->client_rects) return false;
  const DomRect& s = *snapshot_node->scroll_rects;
  const DomRect& c = *snapshot_node->client_rects;
  // The content must exceed the client area by more than one unit on some axis: 601 in 600 does
  // not count, 602 does.
  if (!(s.width > c.width + 1) && !(s.height > c.height + 1)) return false;
  // Without styles the tag decides, and only these container tags count as scrollable.
  if (!snapshot_node->computed_styles) {
    static const char* kTags[] = {"div", "main", "body", "html", "aside", "section", "article"};
    std::string tag = tag_name();
    for (const char* t : kTags)
      if (tag == t) return true;
    return false;
  }
  const auto& st = *snapshot_node->computed_styles;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = st.find(k);
    if (it == st.end()) return std::nullopt;
    return core::text::to_lower(it->second);
  };
  // A missing axis style falls back to overflow, and a missing overflow to visible, which does not
  // scroll. One scrolling value among the three is enough.
  std::string overflow = get("overflow").value_or("visible");
  std::string ox = get("overflow-x").value_or(overflow);
  std::string oy = get("overflow-y").value_or(overflow);
  auto scrolls = [](const std::string& v) { return v == "auto" || v == "scroll" || v == "overlay"; };
  return scrolls(overflow) || scrolls(ox) || scrolls(oy);
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

std::optional<ScrollInfo> EnhancedDomTreeNode::scroll_info() const {
  // The rectangles are checked again because is_actually_scrollable can be true on the flag alone,
  // without a snapshot.
  if (!is_actually_scrollable() || !snapshot_node || !snapshot_node->scroll_rects || !snapshot_node->client_rects)
    return std::nullopt;
  const DomRect& s = *snapshot_node->scroll_rects;
  const DomRect& c = *snapshot_node->client_rects;
  ScrollInfo i;
  double top = s.y, left = s.x, sh = s.height, sw = s.width, ch = c.height, cw = c.width;
  i.scroll_top = top;
  i.scroll_left = left;
  i.scroll_height = sh;
  i.scroll_width = sw;
  i.visible_height = ch;
  i.visible_width = cw;
  // Clamped at zero, so an offset before the start or past the end gives no negative distance.
  // With top 300, scroll height 2000 and client height 800, there are 300 above and 900 below.
  i.content_above = std::max(top, 0.0);
  i.content_below = std::max(sh - ch - top, 0.0);
  i.content_left = std::max(left, 0.0);
  i.content_right = std::max(sw - cw - left, 0.0);
  // The guard prevents a division by zero when nothing overflows. Multiplying by 10 before
  // rounding and dividing after keeps one decimal; in the example above, 300 / 1200 gives 25.
  i.vertical_scroll_percentage = (sh > ch && sh - ch > 0) ? round_half_away(top / (sh - ch) * 100 * 10) / 10 : 0;
  i.horizontal_scroll_percentage = (sw > cw && sw - cw > 0) ? round_half_away(left / (sw - cw) * 100 * 10) / 10 : 0;
  if (ch > 0) {
    // For the same example, 0.375 pages above becomes 0.4, 1.125 below becomes 1.1, and the total
    // is 2.5.
    i.pages_above = round_half_away(i.content_above / ch * 10) / 10;
    i.pages_below = round_half_away(i.content_below / ch * 10) / 10;
    i.total_pages = round_half_away(sh / ch * 10) / 10;
  } else {
    // Without a client height there is no page size to divide by, so the content counts as a
    // single page.
    i.pages_above = i.pages_below = 0;
    i.total_pages = 1;
  }
  i.can_scroll_up = i.content_above > 0;
  i.can_scroll_down = i.content_below > 0;
  i.can_scroll_left = i.content_left > 0;
  i.can_scroll_right = i.content_right > 0;
  return i;
}

// Output is cut at 511 characters. The largest double has 309 digits before the point, so small
// decimal counts fit.
std::string fixed(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Casting NaN or an out-of-range double to an integer is undefined, so those cases are settled
// first. The upper constant rounds to 2^63 as a double, which is why equality already has to
// saturate.
static int64_t truncate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string EnhancedDomTreeNode::get_scroll_info_text() const {
  std::string tag = tag_name();
  if (tag == "iframe") {
    if (!content_document) return "scroll";
    const EnhancedDomTreeNode* html = nullptr;
    if (content_document->tag_name() == "html") {
      html = content_document.get();
    } else {
      // Only direct children of the content document are searched for the html element.
      for (const auto& c : content_document->children_nodes)
        if (c.tag_name() == "html") {
          html = &c;
          break;
        }
    }
    if (!html) return "scroll";
    auto si = html->scroll_info();
    // Page counts are already rounded to tenths, so less than 0.05 of a page in both directions
    // reads as no movement and gives the bare word.
    if (!si || (si->pages_below <= 0 && si->pages_above <= 0)) return "scroll";
    // The percentage is truncated, not rounded: 37.5 prints as 37.
    return "scroll: " + fixed(si->pages_above, 1) + "↑ " + fixed(si->pages_below, 1) + "↓ " +
           std::to_string(truncate_to_i64(si->vertical_scroll_percentage)) + "%";
  }
  auto si = scroll_info();
  if (!si) return "";
  std::vector<std::string> parts;
  // An axis is mentioned only if it overflows, so a node flagged scrollable with no overflow
  // yields an empty string.
  if (si->scroll_height > si->visible_height)
    parts.push_back(fixed(si->pages_above, 1) + " pages above, " + fixed(si->pages_below, 1) + " pages below");
  if (si->scroll_width > si->visible_width) parts.push_back("horizontal " + fixed(si->horizontal_scroll_percentage, 0) + "%");
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? " " : "") + parts[k];
  return out;
}

bool EnhancedDomTreeNode::should_show_scroll_info() const {
  // An iframe qualifies even without a content document, for which get_scroll_info_text still
  // returns "scroll".
  if (tag_name() == "iframe") return true;
  return is_scrollable == true || is_actually_scrollable();
}

// depth is 0 at the node the caller asked about, so a max_depth of 1 reaches its direct children,
// and -1 lifts the limit. Content documents are not entered.
void EnhancedDomTreeNode::collect_text(int32_t depth, int32_t max_depth, std::vector<std::string>& out) const {
  if (max_depth != -1 && depth > max_depth) return;
  if (node_type == 1) {
    for (const auto& c : children_nodes) c.collect_text(depth + 1, max_depth, out);
    for (const auto& s : shadow_roots) s.collect_text(depth + 1, max_depth, out);
  } else if (node_type == 3) {
    out.push_back(node_value);
  }
}

// Text nodes are joined by newlines and trimmed only at the outer ends, so blank text in the
// middle stays.
std::string EnhancedDomTreeNode::get_all_children_text(int32_t max_depth) const {
  std::vector<std::string> parts;
  collect_text(0, max_depth, parts);
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) joined += (k ? "\n" : "") + parts[k];
  return std::string(core::text::trim(joined));
}

}  // namespace dererir_ude::dom::views
