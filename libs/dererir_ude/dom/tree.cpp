// The enhanced tree of one capture: an explicit-stack, depth-first build that moves each
// finished sub-tree into its parent, with visibility, paths and hidden-content notes.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/unicode.hpp"
#include "dererir_ude/dom/accessibility.hpp"
#include "dererir_ude/dom/clickable.hpp"
#include "dererir_ude/dom/service.hpp"

namespace dererir_ude::dom::service {

using views::DomRect;
using session_port::BrowserError;

// The session is dereferenced at once, so it must not be null. The profile limits are copied
// before the pointer is moved into the service.
DomService DomService::for_session(std::shared_ptr<session_port::BrowserSessionPort> session,
                                   std::optional<int32_t> threshold) {
  DomService s;
  auto p = session->profile();
  s.viewport_threshold = threshold;
  s.max_iframes = p.max_iframes;
  s.max_iframe_depth = p.max_iframe_depth;
  s.cross_origin_iframes = p.cross_origin_iframes;
  s.paint_order_filtering = p.paint_order_filtering;
  s.browser_session = std::move(session);
  return s;
}

// The whole string as a floating-point number, or nothing.
static std::optional<double> parse_float(const std::string& s) {
  // strtod would skip leading whitespace, so it is refused here. The end check below then rejects
  // trailing text: "0.5px" gives nothing.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The node needs a snapshot with bounds, its own styles must not hide it, and, given a threshold,
// its box must meet the extended viewport of the HTML frames around it. Frames are listed
// outermost first, so the walk goes backwards and carries the box from the innermost coordinate
// space outwards.
bool is_element_visible_according_to_all_parents(const EnhancedDomTreeNode& node, const FrameList& frames,
                                                  std::optional<int32_t> threshold) {
  if (!node.snapshot_node) return false;
  const auto& snap = *node.snapshot_node;
  if (snap.computed_styles && !snap.computed_styles->empty()) {
    const auto& st = *snap.computed_styles;
    if (auto d = st.find("display"); d != st.end() && d->second == "none") return false;
    if (auto v = st.find("visibility"); v != st.end() && v->second == "hidden") return false;
    // An opacity that does not parse, or is NaN, does not hide the node.
    if (auto o = st.find("opacity"); o != st.end())
      if (auto op = parse_float(o->second); op && !std::isnan(*op) && *op <= 0) return false;
  }
  if (!snap.bounds) return false;
  // Without a threshold or any frame, styles and bounds alone decide.
  if (!threshold || frames.empty()) return true;
  double cx = snap.bounds->x, cy = snap.bounds->y, w = snap.bounds->width, h = snap.bounds->height;
  double t = static_cast<double>(*threshold);
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const EnhancedDomTreeNode& f = **it;
    // build_tree_core adds an HTML or frame element to the list before testing it, so the node has
    // to skip itself or its own position would be counted twice.
    if (f.node_id == node.node_id && f.backend_node_id == node.backend_node_id) continue;
    if (!f.snapshot_node || f.node_type != 1) continue;
    std::string upper = core::text::to_upper(f.node_name);
    if (upper == "FRAME" || upper == "IFRAME") {
      // The box was relative to the document inside this frame; adding the frame's position makes
      // it relative to the document that holds the frame.
      if (f.snapshot_node->bounds) {
        cx += f.snapshot_node->bounds->x;
        cy += f.snapshot_node->bounds->y;
      }
      continue;
    }
    if (f.node_name == "HTML" && f.snapshot_node->scroll_rects && f.snapshot_node->client_rects) {
      // Subtracting the scroll offset gives viewport coordinates. The threshold widens the
      // viewport above and below, not sideways. With client height 800, threshold 1000 and scroll
      // 500, a box at y 2200 lands at 1700 and passes the lower limit of 1800; one at y 2400 lands
      // at 1900 and fails.
      cx -= f.snapshot_node->scroll_rects->x;
      cy -= f.snapshot_node->scroll_rects->y;
      const DomRect& c = *f.snapshot_node->client_rects;
      if (!(c.width > cx && cx + w > 0 && c.height + t > cy && cy + h > -t)) return false;
    }
  }
  return true;
}

// Walks from the node to its ancestors, collecting one lower-case segment per step. Parents are
// looked up by id in map, so ancestors must have been stored before this is called; an unknown
// parent id ends the path. It also ends below an iframe or frame, which makes the path relative to
// the framed document.
std::string DomService::compute_xpath(const EnhancedDomTreeNode& node, const NodeLookup& map) {
  std::vector<std::string> segments;
  auto parent_of = [&](const EnhancedDomTreeNode& n) -> const EnhancedDomTreeNode* {
    if (!n.parent_node_id) return nullptr;
    auto it = map.find(*n.parent_node_id);
    return it == map.end() ? nullptr : &it->second;
  };
  const EnhancedDomTreeNode* cur = &node;
  while (cur) {
    // Type 11 nodes, which include shadow roots, add no segment: the walk passes through to their
    // parent, and a path whose chain ends in one stops there.
    while (cur->node_type == 11) {
      const EnhancedDomTreeNode* p = parent_of(*cur);
      if (!p) {
        cur = nullptr;
        break;
      }
      cur = p;
    }
    if (!cur) break;
    const EnhancedDomTreeNode* parent = parent_of(*cur);
    if (cur->parent_node_id) {
      if (!parent) break;
      std::string pl = core::text::to_lower(parent->node_name);
      if (pl == "iframe" || pl == "frame") break;
    }
    size_t position = 0;
    if (parent) {
      std::vector<const EnhancedDomTreeNode*> same;
      for (const auto& c : parent->children_nodes)
        if (c.node_type == 1 && core::text::iequals_ascii(c.node_name, cur->node_name)) same.push_back(&c);
      if (same.size() >= 2)
        for (size_t k = 0; k < same.size(); ++k)
          if (same[k]->node_id == cur->node_id) {
            position = k + 1;
            break;
          }
    }
    std::string seg = core::text::to_lower(cur->node_name);
    if (position > 0) seg += "[" + std::to_string(position) + "]";
    segments.push_back(std::move(seg));
    cur = parent;
  }
  std::string out;
  // Segments were collected leaf first, so they are joined backwards: div, body, html becomes
  // html/body/div.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) out += (out.empty() ? "" : "/") + *it;
  return out;
}

namespace {

// A step that visits one source node, with the context inherited from its parent. Each step owns
// its copy of the frames and offset, so a change made inside one sub-tree cannot leak into a
// sibling. The node pointer refers to the source tree, which must outlive the build.
struct Enter {
  std::optional<DomRect> parent_bounds;
  FrameList html_frames;
  std::optional<int32_t> parent;
  const cdp::types::DomNode* node;
  DomRect offset;
  size_t depth;
  int relation;  // 0 child, 1 shadow root, 2 content document
};
// A step that runs once everything below node_id has been handled, and passes the record on to the
// parent.
struct Finish {
  std::optional<int32_t> parent;
  int32_t node_id;
  int relation;
};
// One stack slot: enter tells whether e or f is meaningful, and the other stays at its defaults.
struct Op {
  bool enter;
  Enter e;
  Finish f;
};
// Finished sub-trees waiting for their parent to finish. They are appended as they arrive, so the
// order of the stack steps fixes the order of the children.
struct Pending {
  std::vector<EnhancedDomTreeNode> children, shadow_roots;
  std::unique_ptr<EnhancedDomTreeNode> content_document;
};

// A node reached a second time after its first build finished: a copy of the finished record
// takes its place once the tree is whole. Marked by an empty UUID, which no built record has.
EnhancedDomTreeNode copy_marker(int32_t node_id) {
  EnhancedDomTreeNode m;
  m.node_id = node_id;
  return m;
}

// Creates the parent's waiting entry on first use. There is a single slot for the content
// document, so a later one replaces an earlier one.
void attach(std::unordered_map<int32_t, Pending>& pending, int32_t parent, int relation, EnhancedDomTreeNode rec) {
  Pending& p = pending[parent];
  if (relation == 0)
    p.children.push_back(std::move(rec));
  else if (relation == 1)
    p.shadow_roots.push_back(std::move(rec));
  else
    p.content_document = std::make_unique<EnhancedDomTreeNode>(std::move(rec));
}

// Calls f on a node before reading its links, so f may edit the node but must not destroy it. The
// stack is explicit, so deep trees do not use up the call stack. The order is not document order:
// the content document comes first, then shadow roots and children, each list from its end.
template <class F>
void for_each_node(EnhancedDomTreeNode& n, F&& f) {
  std::vector<EnhancedDomTreeNode*> stack{&n};
  while (!stack.empty()) {
    EnhancedDomTreeNode* cur = stack.back();
    stack.pop_back();
    f(*cur);
    for (auto& c : cur->children_nodes) stack.push_back(&c);
    for (auto& s : cur->shadow_roots) stack.push_back(&s);
    if (cur->content_document) stack.push_back(cur->content_document.get());
  }
}

}  // namespace

// Runs enter and finish steps from one stack. An enter step makes the record, works out its
// visibility and path, stores it in entered and building, and pushes its finish step followed by
// its sub-trees, which therefore run first. The finish step gathers what they left in pending and
// attaches the record to its parent. The call fails when the root yields no record, for example
// when it is a noscript element.
core::Result<EnhancedDomTreeNode> DomService::build_tree_core(
    const cdp::types::DomNode& root, const std::unordered_map<int32_t, views::EnhancedAxNode>& ax_lookup,
    const snapshot::SnapshotLookup& snapshot_lookup, const FrameList& initial_frames, DomRect initial_offset,
    const std::set<int32_t>& js_click_ids, const std::string& target_id, size_t max_depth) const {
  // Records as stored at their enter step (no sub-trees): what paths and repeated visits read.
  NodeLookup entered;
  std::unordered_map<int32_t, EnhancedDomTreeNode> building;  // entered, not yet finished
  std::set<int32_t> finished;
  std::unordered_map<int32_t, Pending> pending;
  std::optional<EnhancedDomTreeNode> result;
  bool has_markers = false;

  std::vector<Op> stack;
  stack.push_back(Op{true, Enter{std::nullopt, initial_frames, std::nullopt, &root, initial_offset, 0, 0}, {}});
  while (!stack.empty()) {
    Op op = std::move(stack.back());
    stack.pop_back();
    if (!op.enter) {
      auto it = building.find(op.f.node_id);
      if (it == building.end()) continue;
      EnhancedDomTreeNode rec = std::move(it->second);
      building.erase(it);
      // A node with nothing attached below it has no waiting entry and keeps its empty lists.
      if (auto p = pending.find(op.f.node_id); p != pending.end()) {
        rec.children_nodes = std::move(p->second.children);
        rec.shadow_roots = std::move(p->second.shadow_roots);
        rec.content_document = std::move(p->second.content_document);
        pending.erase(p);
      }
      finished.insert(op.f.node_id);
      if (op.f.parent)
        attach(pending, *op.f.parent, op.f.relation, std::move(rec));
      else if (op.f.node_id == root.node_id)
        result = std::move(rec);
      continue;
    }
    Enter& e = op.e;
    const cdp::types::DomNode& d = *e.node;
    // A node id is built once. If its record is finished, a marker is attached and filled in at
    // the end. If it is still being built, the node is its own ancestor, so the stored record
    // without sub-trees is attached, which breaks the cycle.
    if (auto seen = entered.find(d.node_id); seen != entered.end()) {
      if (e.parent) {
        if (finished.count(d.node_id)) {
          attach(pending, *e.parent, e.relation, copy_marker(d.node_id));
          has_markers = true;
        } else {
          attach(pending, *e.parent, e.relation, seen->second);
        }
      }
      continue;
    }
    std::optional<views::EnhancedAxNode> ax;
    if (auto a = ax_lookup.find(d.backend_node_id); a != ax_lookup.end()) ax = a->second;
    std::unordered_map<std::string, std::string> attrs;
    // Attributes are a flat list of name, value, name, value. The k + 1 bound drops a trailing
    // name without a value, and a repeated name keeps its last value.
    if (d.attributes)
      for (size_t k = 0; k + 1 < d.attributes->size(); k += 2) attrs[(*d.attributes)[k]] = (*d.attributes)[k + 1];
    // A type outside 1 to 12 is treated as an element.
    int32_t type = d.node_type >= 1 && d.node_type <= 12 ? d.node_type : 1;
    // Nothing has been stored or pushed for this node yet, so skipping here drops the element with
    // its whole sub-tree.
    if (core::text::iequals_ascii(d.node_name, "noscript")) continue;

    std::optional<snapshot::SnapshotNodeEntry> entry;
    if (auto s = snapshot_lookup.find(d.backend_node_id); s != snapshot_lookup.end()) entry = s->second;
    // A text node without bounds borrows those of its parent, with a new entry if it has none;
    // otherwise the visibility test would reject it for lack of bounds.
    if (type == 3) {
      if (entry && !entry->bounds) entry->bounds = e.parent_bounds;
      if (!entry && e.parent_bounds) {
        entry.emplace();
        entry->backend_node_id = d.backend_node_id;
        entry->bounds = e.parent_bounds;
      }
    }
    std::optional<views::EnhancedSnapshotNode> snap;
    if (entry) snap = std::move(*entry).into_enhanced();
    // The offset sums the positions of the enclosing frames minus their scroll. In an unscrolled
    // page, an iframe at y 200 whose HTML is scrolled by 50 puts a box at y 80 at 200 - 50 + 80 =
    // 230. The offset on entry is used, before this node adds its own share.
    std::optional<DomRect> absolute;
    if (snap && snap->bounds)
      absolute = DomRect{snap->bounds->x + e.offset.x, snap->bounds->y + e.offset.y, snap->bounds->width,
                         snap->bounds->height};
    EnhancedDomTreeNode rec = EnhancedDomTreeNode::make(
        d.node_id, d.backend_node_id, type, d.node_name, d.node_value, std::move(attrs), std::nullopt, std::nullopt,
        absolute, target_id, d.frame_id, std::nullopt, d.shadow_root_type, d.parent_id, std::move(ax), std::move(snap),
        js_click_ids.count(d.backend_node_id) > 0);

    FrameList frames = std::move(e.html_frames);
    DomRect offset = e.offset;
    std::string upper = core::text::to_upper(d.node_name);
    if (type == 1 && upper == "HTML" && d.frame_id) {
      // The list keeps its own shared copy because rec is moved into building below. The copy
      // lacks visibility and path, which the visibility test does not read from a frame.
      frames.push_back(std::make_shared<const EnhancedDomTreeNode>(rec));
      if (rec.snapshot_node && rec.snapshot_node->scroll_rects) {
        offset.x -= rec.snapshot_node->scroll_rects->x;
        offset.y -= rec.snapshot_node->scroll_rects->y;
      }
    } else if ((upper == "FRAME" || upper == "IFRAME") && rec.snapshot_node && rec.snapshot_node->bounds) {
      frames.push_back(std::make_shared<const EnhancedDomTreeNode>(rec));
      offset.x += rec.snapshot_node->bounds->x;
      offset.y += rec.snapshot_node->bounds->y;
    }
    // Visibility needs the frame list as just extended, and the path needs the ancestors in
    // entered. Both must be set before the record is copied into entered, since a repeated visit
    // may attach that copy.
    rec.is_visible = is_element_visible_according_to_all_parents(rec, frames, viewport_threshold);
    rec.xpath = compute_xpath(rec, entered);
    entered.insert_or_assign(d.node_id, rec);
    // Read before rec is moved away; direct children receive it as their parent bounds.
    std::optional<DomRect> bounds = rec.snapshot_node ? rec.snapshot_node->bounds : std::nullopt;
    building.insert_or_assign(d.node_id, std::move(rec));
    // Pushed before the sub-trees, so it is popped after all of them.
    stack.push_back(Op{false, {}, Finish{e.parent, d.node_id, e.relation}});
    // A node at max_depth is still built, but nothing below it is.
    if (e.depth < max_depth) {
      auto push = [&](const cdp::types::DomNode* child, int relation) {
        stack.push_back(Op{true, Enter{bounds, frames, d.node_id, child, offset, e.depth + 1, relation}, {}});
      };
      if (d.children)
        for (auto it = d.children->rbegin(); it != d.children->rend(); ++it) {
          bool is_shadow = false;
          if (d.shadow_roots)
            for (const auto& s : *d.shadow_roots) is_shadow = is_shadow || s.node_id == it->node_id;
          if (!is_shadow) push(&*it, 0);
        }
      if (d.shadow_roots)
        for (auto it = d.shadow_roots->rbegin(); it != d.shadow_roots->rend(); ++it) push(&*it, 1);
      // Pushed last and so entered first, ahead of the shadow roots and the children. When an id
      // occurs in more than one of them, the first one reached gets the full build.
      if (d.content_document) push(d.content_document.get(), 2);
    }
  }
  if (!result) return BrowserError::other("DOM tree build produced no root node");
  if (has_markers) {
    // Each marker becomes a copy of the first, finished record of its node id; a copied
    // sub-tree may carry markers of its own, so repeat until none is left.
    for (bool again = true; again;) {
      again = false;
      std::unordered_map<int32_t, const EnhancedDomTreeNode*> firsts;
      std::vector<EnhancedDomTreeNode*> markers;
      for_each_node(*result, [&](EnhancedDomTreeNode& n) {
        if (n.uuid.empty())
          markers.push_back(&n);
        else
          firsts.emplace(n.node_id, &n);
      });
      // The copies are made before any marker is overwritten, because firsts points into the same
      // tree and an assignment could change a record that is still to be copied.
      std::vector<std::pair<EnhancedDomTreeNode*, EnhancedDomTreeNode>> copies;
      for (auto* m : markers)
        if (auto f = firsts.find(m->node_id); f != firsts.end()) copies.emplace_back(m, *f->second);
      for (auto& [m, c] : copies) {
        *m = std::move(c);
        again = true;
      }
      if (copies.size() < markers.size() && copies.empty()) break;
    }
  }
  return std::move(*result);
}

// Counts UTF-8 characters, not bytes, taking each sequence's length from its lead byte, so a cut
// does not split a character: a two-byte letter counts once. The final min keeps a truncated last
// sequence inside the string.
static std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Gives nothing when the snapshot, its styles or the name is absent. An absent value compares
// unequal to any string, so a caller's != "none" test passes for a node without styles.
static std::optional<std::string> style(const EnhancedDomTreeNode& n, const char* name) {
  if (!n.snapshot_node || !n.snapshot_node->computed_styles) return std::nullopt;
  auto it = n.snapshot_node->computed_styles->find(name);
  if (it == n.snapshot_node->computed_styles->end()) return std::nullopt;
  return it->second;
}

// Lists interactive elements that are marked invisible although neither display nor visibility
// hides them, which leaves those outside the viewport range or with zero opacity. An unset
// is_visible does not count as hidden. vh is the height of one page.
void DomService::collect_hidden_elements(const EnhancedDomTreeNode& root, std::vector<Json>& out, double vh) {
  std::vector<const EnhancedDomTreeNode*> stack{&root};
  while (!stack.empty()) {
    const EnhancedDomTreeNode& n = *stack.back();
    stack.pop_back();
    if (n.node_type == 1 && n.is_visible == false && n.snapshot_node && n.snapshot_node->bounds &&
        style(n, "display") != "none" && clickable::ClickableElementDetector::is_interactive(n) &&
        style(n, "visibility") != "hidden") {
      std::string text;
      // An accessible name wins even when it is empty. The attributes are tried only without one,
      // and the first that is present ends the search.
      if (n.ax_node && n.ax_node->name) {
        text = first_chars(*n.ax_node->name, 40);
      } else {
        for (const char* a : {"placeholder", "title", "aria-label"})
          if (auto it = n.attributes.find(a); it != n.attributes.end()) {
            text = first_chars(it->second, 40);
            break;
          }
      }
      // Distance from the top of the document in pages, to one decimal: y 1000 with vh 600 is 1.67
      // and becomes 1.7. Without a page height it is 0.
      double pages = vh > 0 ? views::round_half_away(n.snapshot_node->bounds->y / vh * 10) / 10 : 0;
      Json rec = Json::object();
      rec["tag"] = core::text::to_lower(n.node_name);
      rec["text"] = text;
      rec["pages"] = pages;
      out.push_back(std::move(rec));
    }
    // Pushed in reverse so the node's children come first, then shadow roots, then its document.
    if (n.content_document) stack.push_back(n.content_document.get());
    for (auto it = n.shadow_roots.rbegin(); it != n.shadow_roots.rend(); ++it) stack.push_back(&*it);
    for (auto it = n.children_nodes.rbegin(); it != n.children_nodes.rend(); ++it) stack.push_back(&*it);
  }
}

// Stops at the first invisible element, interactive or not. An element with display none cuts off
// its whole sub-tree, so content switched off that way does not count, while content under other
// invisible elements does. It recurses once per tree level.
bool DomService::has_any_hidden_content(const EnhancedDomTreeNode& n) {
  if (n.node_type == 1) {
    if (style(n, "display") == "none") return false;
    if (n.is_visible == false) return true;
  }
  for (const auto& c : n.children_nodes)
    if (has_any_hidden_content(c)) return true;
  for (const auto& s : n.shadow_roots)
    if (has_any_hidden_content(s)) return true;
  return n.content_document ? has_any_hidden_content(*n.content_document) : false;
}

// Annotates frames that have a content document. The frame's own client height serves as the page
// height. Collection passes through nested content documents, so a hidden element in an inner
// frame is also considered for the outer one.
void DomService::count_hidden_elements_in_iframes(EnhancedDomTreeNode& root) {
  for_each_node(root, [](EnhancedDomTreeNode& n) {
    std::string upper = core::text::to_upper(n.node_name);
    if (n.node_type != 1 || (upper != "FRAME" && upper != "IFRAME") || !n.content_document) return;
    double vh = n.snapshot_node && n.snapshot_node->client_rects ? n.snapshot_node->client_rects->height : 0;
    std::vector<Json> records;
    collect_hidden_elements(*n.content_document, records, vh);
    auto pages = [](const Json& r) {
      auto it = r.find("pages");
      return it != r.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // Sorting comes before the cut, so the ten records nearest the top survive; the stable sort
    // keeps tree order among equal distances.
    std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) { return pages(a) < pages(b); });
    if (records.size() > 10) records.resize(10);
    // Evaluated before records is moved. It can be true with an empty list, when what is hidden is
    // not interactive.
    n.has_hidden_content = !records.empty() || has_any_hidden_content(*n.content_document);
    n.hidden_elements_info = std::move(records);
  });
}

// Both lookups are keyed by backend node id and must be ready before the tree build, which joins
// them to the nodes. timings may be null, and then nothing is recorded.
core::Result<EnhancedDomTreeNode> DomService::build_from(const AllTrees& trees, const std::string& target_id,
                                                         Timings* timings) const {
  auto t0 = std::chrono::steady_clock::now();
  auto ax_lookup = accessibility::build_ax_lookup(trees.ax_tree);
  if (timings) (*timings)["build_ax_lookup_ms"] = elapsed_ms(t0);
  auto t1 = std::chrono::steady_clock::now();
  auto snap_lookup = snapshot::build_snapshot_lookup(trees.snapshot, trees.device_pixel_ratio);
  if (timings) (*timings)["build_snapshot_lookup_ms"] = elapsed_ms(t1);
  auto t2 = std::chrono::steady_clock::now();
  // The root starts with no frames and a zero offset. Nodes deeper than 200 levels below it are
  // left out.
  auto root = build_tree_core(trees.dom_tree, ax_lookup, snap_lookup, {}, DomRect{}, trees.js_click_listener_backend_ids,
                              target_id, 200);
  if (!root) return root;
  if (timings) (*timings)["construct_enhanced_tree_ms"] = elapsed_ms(t2);
  // Needs the whole tree with visibility set, so it runs after the build.
  count_hidden_elements_in_iframes(*root);
  return root;
}

core::Result<std::pair<EnhancedDomTreeNode, Timings>> DomService::get_dom_tree(const std::string& target_id) const {
  auto start = std::chrono::steady_clock::now();
  Timings timings;
  auto trees = get_all_trees(target_id);
  // A failed capture or build returns only the error, and the timings gathered so far are dropped.
  if (!trees) return std::move(trees).error();
  timings["get_all_trees_total_ms"] = elapsed_ms(start);
  auto root = build_from(*trees, target_id, &timings);
  if (!root) return std::move(root).error();
  timings["get_dom_tree_total_ms"] = elapsed_ms(start);
  return std::make_pair(std::move(*root), std::move(timings));
}

}  // namespace dererir_ude::dom::service
