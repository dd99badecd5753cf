// The enhanced-tree records, snapshot and accessibility lookups, text enrichment, paths and
// the tree build on small fixtures.
#include <gtest/gtest.h>

#include "dererir_ude/dom/accessibility.hpp"
#include "dererir_ude/dom/clickable.hpp"
#include "dererir_ude/dom/service.hpp"
#include "dererir_ude/dom/snapshot.hpp"

using namespace dererir_ude;

using namespace dererir_ude::dom;
using core::json::Json;
using views::DomRect;
using views::EnhancedDomTreeNode;

namespace {

// An element (type 1) whose node id and backend id are the same. Nodes that go into one map need
// distinct ids, as the default is 1.
EnhancedDomTreeNode element(const std::string& name, int32_t id = 1) {
  EnhancedDomTreeNode n;
  n.node_id = id;
  n.backend_node_id = id;
  n.node_type = 1;
  n.node_name = name;
  n.uuid = "u";
  return n;
}

// In the scroll rectangle x and y are the scroll offset, width and height the content size; the
// client rectangle gives the visible size. Styles of nullopt mean none were captured, which
// differs from styles without an overflow entry.
EnhancedDomTreeNode scroller(const std::string& name, DomRect scroll, DomRect client,
                             std::optional<std::map<std::string, std::string>> styles) {
  auto n = element(name);
  n.snapshot_node.emplace();
  n.snapshot_node->scroll_rects = scroll;
  n.snapshot_node->client_rects = client;
  n.snapshot_node->computed_styles = std::move(styles);
  return n;
}

// The backend id is the node id plus 1000, so node 8 appears in snapshots and listener sets as
// 1008. Kids are taken by value: parent_id is set on the copies, and a later change to the
// original does not reach the tree.
cdp::types::DomNode dnode(int32_t id, const std::string& name, int32_t type = 1, std::vector<cdp::types::DomNode> kids = {}) {
  cdp::types::DomNode d;
  d.node_id = id;
  d.backend_node_id = id + 1000;
  d.node_type = type;
  d.node_name = name;
  for (auto& k : kids) k.parent_id = id;
  if (!kids.empty()) d.children = std::move(kids);
  return d;
}

}  // namespace

TEST(DomViews, ScrollabilityAndScrollText) {
  using Styles = std::map<std::string, std::string>;
  struct Case { const char* what; EnhancedDomTreeNode n; bool scrollable; std::string text; };
  // The overhang, content size minus client size, has to exceed 1 px: 101 - 100 fails, 101.5 - 100
  // passes, though its 0.015 pages print as 0.0. Without styles the tag decides, so DIV passes and
  // UL does not. With 300 px of content in a 100 px box at offset 0, (300 - 100) / 100 = 2.0 pages
  // lie below. Sideways, an offset of 100 gives 100 / (300 - 100) = 50%.
  std::vector<Case> cases = {
      {"1px overhang never counts", scroller("DIV", {0, 0, 101, 101}, {0, 0, 100, 100}, Styles{{"overflow", "auto"}}), false, ""},
      {"1.5px with auto", scroller("DIV", {0, 0, 100, 101.5}, {0, 0, 100, 100}, Styles{{"overflow", "auto"}}), true, "0.0 pages above, 0.0 pages below"},
      {"div without styles", scroller("DIV", {0, 0, 100, 102}, {0, 0, 100, 100}, std::nullopt), true, "0.0 pages above, 0.0 pages below"},
      {"ul without styles", scroller("UL", {0, 0, 100, 102}, {0, 0, 100, 100}, std::nullopt), false, ""},
      {"hidden plus overflow-y scroll", scroller("DIV", {0, 0, 100, 300}, {0, 0, 100, 100}, Styles{{"overflow", "hidden"}, {"overflow-y", "SCROLL"}}), true, "0.0 pages above, 2.0 pages below"},
      {"no overflow styles is visible", scroller("DIV", {0, 0, 100, 300}, {0, 0, 100, 100}, Styles{{"display", "block"}}), false, ""},
      {"scrolled to the end", scroller("DIV", {0, 200, 100, 300}, {0, 0, 100, 100}, Styles{{"overflow", "auto"}}), true, "2.0 pages above, 0.0 pages below"},
      {"horizontal only", scroller("DIV", {100, 0, 300, 100}, {0, 0, 100, 100}, Styles{{"overflow-x", "auto"}}), true, "horizontal 50%"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.n.is_actually_scrollable(), c.scrollable) << c.what;
    EXPECT_EQ(c.n.get_scroll_info_text(), c.text) << c.what;
  }
  auto end = scroller("DIV", {0, 200, 100, 300}, {0, 0, 100, 100}, Styles{{"overflow", "auto"}});
  EXPECT_EQ(end.scroll_info()->vertical_scroll_percentage, 100.0);
  // A client height of 0 cannot serve as the page size: both distances are expected as 0 and the
  // total as 1.
  auto flat = scroller("DIV", {0, 0, 100, 300}, {0, 0, 100, 0}, Styles{{"overflow", "auto"}});
  auto fi = flat.scroll_info();
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->pages_above, 0.0);
  EXPECT_EQ(fi->pages_below, 0.0);
  EXPECT_EQ(fi->total_pages, 1.0);

  // Frames: "scroll" unless their document has something hidden above or below.
  auto frame = element("IFRAME");
  EXPECT_EQ(frame.get_scroll_info_text(), "scroll");
  EXPECT_TRUE(frame.should_show_scroll_info());
  frame.content_document = std::make_unique<EnhancedDomTreeNode>(element("#document", 2));
  frame.content_document->node_type = 9;
  // The frame's text comes from the HTML element of its document: 100 / 100 = 1.0 above, (400 -
  // 100 - 100) / 100 = 2.0 below and 100 / (400 - 100) = 33%.
  frame.content_document->children_nodes.push_back(scroller("HTML", {0, 100, 100, 400}, {0, 0, 100, 100}, std::nullopt));
  EXPECT_EQ(frame.get_scroll_info_text(), "scroll: 1.0↑ 2.0↓ 33%");
  EXPECT_FALSE(element("BODY").should_show_scroll_info());
}

TEST(DomViews, TextBelowANode) {
  auto p = element("P");
  auto t1 = element("#text", 2);
  t1.node_type = 3;
  t1.node_value = "  hello ";
  auto inner = element("B", 3);
  auto t2 = t1;
  t2.node_value = "world  ";
  inner.children_nodes.push_back(t2);
  p.children_nodes.push_back(t1);
  p.children_nodes.push_back(inner);
  auto comment = element("#comment", 4);
  comment.node_type = 8;
  comment.node_value = "no";
  p.children_nodes.push_back(comment);
  p.content_document = std::make_unique<EnhancedDomTreeNode>(t1);  // never entered
  // A depth of -1 sets no limit. The pieces are joined by a newline and the result is trimmed as a
  // whole, so the blank after hello survives while those at both ends go. The comment node adds
  // nothing.
  EXPECT_EQ(p.get_all_children_text(-1), "hello \nworld");
  EXPECT_EQ(p.get_all_children_text(1), "hello");
  // Depth 0 looks at the node itself only, so an element gives nothing while a text node, in the
  // next check, gives its own value.
  EXPECT_EQ(p.get_all_children_text(0), "");
  EXPECT_EQ(t1.get_all_children_text(0), "hello");
  // A copy owns its own sub-tree.
  EnhancedDomTreeNode copy = p;
  copy.children_nodes[1].children_nodes[0].node_value = "changed";
  EXPECT_EQ(p.children_nodes[1].children_nodes[0].node_value, "world  ");
  EXPECT_NE(copy.content_document.get(), p.content_document.get());
}

TEST(DomSnapshot, LookupDecoding) {
  // Layout entry k describes node nodeIndex[k], and bounds, styles and paintOrders are read at the
  // same k. Style numbers index strings, and their place in the row picks the property. Faulty
  // entries are mixed in: a fractional id, a short rectangle, an index past the strings.
  Json snap = Json::parse(R"({
    "strings": ["block", "hidden", "0.5", "auto", "", "", "", "", "", "pointer", 7],
    "documents": [{
      "nodes": {"backendNodeId": [10, 11, 12, 13, 1.5],
                "isClickable": {"index": [1]}},
      "layout": {"nodeIndex": [0, 1, 1, 2, 3],
                 "bounds": [[10, 20, 100, 40], [1, 2, 3, 4], [9, 9, 9, 9], [1, 2, 3], ["x", 2, 4, 6]],
                 "styles": [[0, 1, 99], [10, 0], [], [], []],
                 "paintOrders": [5, 6, 7, 8.5, 9],
                 "clientRects": [[0, 0, 50, 50], [], [], [], []],
                 "scrollRects": [[0, 0, 60, 80], [], [], [], []],
                 "stackingContexts": {"index": [3, 4, 5, 6, 7]}}
    }, {
      "nodes": {"backendNodeId": [13]},
      "layout": {"nodeIndex": [0], "bounds": [[2, 4, 6, 8]]}
    }]})");
  auto lookup = snapshot::build_snapshot_lookup(snap, 2.0);
  ASSERT_EQ(lookup.size(), 4u);
  const auto& a = lookup.at(10);
  EXPECT_EQ(*a.bounds, (DomRect{5, 10, 50, 20}));      // halved
  EXPECT_EQ(*a.client_rects, (DomRect{0, 0, 50, 50}));  // as delivered
  EXPECT_EQ(*a.scroll_rects, (DomRect{0, 0, 60, 80}));
  // The row [0, 1, 99] gives strings 0 and 1 to the first two properties; 99 is past the 11
  // strings and is skipped.
  EXPECT_EQ(a.computed_styles, (std::map<std::string, std::string>{{"display", "block"}, {"visibility", "hidden"}}));
  EXPECT_EQ(a.paint_order, 5);
  EXPECT_EQ(a.stacking_contexts, 3);
  EXPECT_FALSE(a.is_clickable);
  const auto& b = lookup.at(11);  // listed twice in nodeIndex: the first layout entry
  EXPECT_EQ(*b.bounds, (DomRect{0.5, 1, 1.5, 2}));
  EXPECT_EQ(b.is_clickable, true);
  EXPECT_EQ(b.computed_styles.size(), 1u);  // index 10 names a number, not a string
  EXPECT_FALSE(b.client_rects);
  const auto& c = lookup.at(12);  // layout entry 3: three numbers, no bounds; fraction paint order
  EXPECT_FALSE(c.bounds);
  EXPECT_FALSE(c.paint_order);
  // An empty style map turns into no styles at all. The call consumes the entry, so it comes after
  // the other checks on node 12.
  EXPECT_FALSE(std::move(lookup.at(12)).into_enhanced().computed_styles);
  EXPECT_EQ(*lookup.at(13).bounds, (DomRect{1, 2, 3, 4}));  // the later document wins

  // A ratio of 0 must not divide the bounds; they stay as delivered.
  auto unscaled = snapshot::build_snapshot_lookup(snap, 0.0);
  EXPECT_EQ(*unscaled.at(10).bounds, (DomRect{10, 20, 100, 40}));
  // A rectangle of four members is kept even if one is not a number, which then reads as 0; one of
  // three members, as above, is dropped.
  Json bad_member = Json::parse(R"({"documents":[{"nodes":{"backendNodeId":[1]},"layout":{"nodeIndex":[0],"bounds":[["x",2,4,6]]}}]})");
  EXPECT_EQ(*snapshot::build_snapshot_lookup(bad_member, 1).at(1).bounds, (DomRect{0, 2, 4, 6}));
  EXPECT_TRUE(snapshot::build_snapshot_lookup(Json(), 1).empty());
}

TEST(DomAccessibility, ValuesPropertiesAndLookup) {
  auto ax = [](const char* json) { return cdp::types::AxNode::from_json(Json::parse(json)).value(); };
  std::vector<cdp::types::AxNode> nodes = {
      ax(R"({"nodeId":"1","ignored":false,"backendDOMNodeId":5,"role":{"type":"role","value":"button"},"name":{"type":"x","value":3}})"),
      ax(R"({"nodeId":"2","ignored":true,"backendDOMNodeId":5,"name":{"type":"x","value":0.5},
             "properties":[{"name":"checked","value":{"type":"boolean","value":true}},{"name":"checked","value":{"type":"s","value":"yes"}},
                           {"name":"label","value":{"type":"s","value":"L"}}]})"),
      ax(R"({"nodeId":"3","ignored":false,"name":{"type":"x","value":null},"description":{"type":"x","value":2.0}})"),
  };
  auto parsed = accessibility::parse_ax_nodes(nodes);
  EXPECT_EQ(parsed[0].name, "3");
  EXPECT_EQ(parsed[1].name, "0.5");
  EXPECT_FALSE(parsed[2].name);
  // A fraction that happens to be whole keeps its point, so 2.0 does not become 2, while the
  // integer 3 above gives 3.
  EXPECT_EQ(parsed[2].description, "2.0");
  EXPECT_FALSE(parsed[1].property_str("checked"));  // the first "checked" is a boolean
  EXPECT_EQ(parsed[1].property_str("label"), "L");
  auto lookup = accessibility::build_ax_lookup(nodes);
  // Node 3 has no backend id and is left out; for id 5 the later node replaces the earlier one,
  // although it is marked ignored.
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup.at(5).ax_node_id, "2");
  EXPECT_TRUE(lookup.at(5).ignored);
  cdp::types::AxValue t{"boolean", Json(true)};
  EXPECT_EQ(accessibility::ax_value_to_string(t), "true");
}

TEST(DomCapture, TextEnrichmentAndDevicePixelRatio) {
  // Snapshot: 0 document, 1 html, 2 p (backend 40), 3 text of p (backend 41, already in DOM),
  // 4 text of p (backend 42, missing), 5 text of html (backend 43, missing), 6 text without parent.
  Json snap = Json::parse(R"({"strings":["a","b","c"],"documents":[{"nodes":{
    "backendNodeId":[1,2,40,41,42,43,44],"nodeType":[9,1,1,3,3,3,3],"nodeValue":[-1,-1,-1,0,1,2,0],
    "parentIndex":[-1,0,1,2,2,1,-1]}}]})");
  // The enrichment matches nodes by backend id, so the ids that dnode derives are replaced by
  // those of the snapshot. This has to happen before p is copied into html.
  auto p = dnode(3, "P", 1, {dnode(4, "#text", 3)});
  p.backend_node_id = 40;
  (*p.children)[0].backend_node_id = 41;
  auto html = dnode(2, "HTML", 1, {p});
  html.backend_node_id = 2;
  html.frame_id = "F";
  auto root = dnode(1, "#document", 9, {html});
  root.backend_node_id = 1;
  service::DomService::enrich_text_nodes_from_snapshot(snap, root);
  const auto& h = (*root.children)[0];
  ASSERT_EQ(h.children->size(), 2u);
  const auto& added_html = (*h.children)[1];
  const auto& pp = (*h.children)[0];
  ASSERT_EQ(pp.children->size(), 2u);
  // The walk reaches html's own list before its children.
  EXPECT_EQ(added_html.node_id, -1);
  EXPECT_EQ(added_html.node_value, "c");
  EXPECT_EQ(added_html.frame_id, "F");
  EXPECT_EQ((*pp.children)[1].node_id, -2);
  EXPECT_EQ((*pp.children)[1].node_value, "b");
  EXPECT_EQ((*pp.children)[1].parent_id, 3);

  struct Dpr { const char* metrics; double want; };
  // The ratio is device width over CSS width: 2560 / 1280 = 2. A CSS width of 0 or below gives 1
  // instead of a division. In the last case the CSS width is missing and 3840 gives 2, so 1920 is
  // assumed for it.
  for (const auto& c : std::vector<Dpr>{{"{}", 1.0},
                                        {R"({"visualViewport":{"clientWidth":2560},"cssVisualViewport":{"clientWidth":1280}})", 2.0},
                                        {R"({"visualViewport":{"clientWidth":2560},"cssVisualViewport":{"clientWidth":0}})", 1.0},
                                        {R"({"visualViewport":{"clientWidth":2560},"cssVisualViewport":{"clientWidth":-5}})", 1.0},
                                        {R"({"visualViewport":{"clientWidth":3840}})", 2.0}})
    EXPECT_EQ(service::DomService::compute_dpr(Json::parse(c.metrics)), c.want) << c.metrics;
  std::vector<std::string> frames;
  service::collect_frame_ids(Json::parse(R"({"frame":{"id":"A"},"childFrames":[{"frame":{"id":"B"},"childFrames":[{"frame":{"id":"C"}}]},{"frame":{"id":"D"}}]})"), frames);
  EXPECT_EQ(frames, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(DomTree, PathsStopAtFramesAndSkipShadowRoots) {
  service::NodeLookup map;
  // Stores a copy, so a node has to be complete when it is put: ul goes in after its children,
  // because sibling numbers are read from the copy in the map.
  auto put = [&](EnhancedDomTreeNode n) { map[n.node_id] = n; return n; };
  auto doc = element("#document", 1);
  doc.node_type = 9;
  auto ul = element("UL", 2);
  ul.parent_node_id = 1;
  for (int k = 0; k < 3; ++k) {
    auto li = element("LI", 10 + k);
    li.parent_node_id = 2;
    ul.children_nodes.push_back(li);
  }
  auto text = element("#text", 20);
  text.node_type = 3;
  ul.children_nodes.push_back(text);
  put(doc);
  put(ul);
  // The item is the third with its tag, counted from 1. The text sibling does not count, and ul,
  // with no sibling of its tag, gets no number.
  EXPECT_EQ(service::DomService::compute_xpath(ul.children_nodes[2], map), "#document/ul/li[3]");
  auto frame = put([&] { auto f = element("IFRAME", 30); f.parent_node_id = 2; return f; }());
  auto inner = element("HTML", 31);
  inner.parent_node_id = 30;
  // The parent is a frame, so the climb ends and not even the node's own name is returned.
  EXPECT_EQ(service::DomService::compute_xpath(inner, map), "");
  auto shadow = element("#document-fragment", 40);
  shadow.node_type = 11;
  shadow.parent_node_id = 2;
  put(shadow);
  auto in_shadow = element("SPAN", 41);
  in_shadow.parent_node_id = 40;
  // The fragment is passed over without a step of its own, so span follows ul directly.
  EXPECT_EQ(service::DomService::compute_xpath(in_shadow, map), "#document/ul/span");
  auto orphan = element("B", 50);
  orphan.parent_node_id = 999;
  // A parent id that leads nowhere gives an empty path, while a node without any parent id, in the
  // next check, gives its own name.
  EXPECT_EQ(service::DomService::compute_xpath(orphan, map), "");
  EXPECT_EQ(service::DomService::compute_xpath(element("P", 60), map), "p");
}

TEST(DomTree, BuildRules) {
  service::DomService svc;
  svc.viewport_threshold = 1000;
  // Fixture: #document > HTML > BODY > [DIV(shadow host, child repeated as shadow root),
  // NOSCRIPT > P, SPAN(type 13, odd attributes) > text], and a repeated P reached twice.
  auto shadow = dnode(20, "#document-fragment", 11);
  shadow.shadow_root_type = "open";
  // dnode sets parent_id only on the copy in the child list, so the one used as shadow root needs
  // it set here.
  shadow.parent_id = 5;
  auto host = dnode(5, "DIV", 1, {shadow});
  host.shadow_roots = std::vector<cdp::types::DomNode>{shadow};
  auto noscript = dnode(6, "NOSCRIPT", 1, {dnode(7, "P")});
  auto text = dnode(9, "#text", 3);
  text.node_value = "t";
  // Type 13 is outside the DOM's node types and is expected to come out as an element, type 1.
  auto span = dnode(8, "SPAN", 13, {text});
  // Attributes come as a flat list of names and values: the second a overwrites the first, and the
  // last name has no value and is dropped.
  span.attributes = std::vector<std::string>{"a", "1", "a", "2", "dangling"};
  auto repeated = dnode(10, "EM");
  auto body = dnode(3, "BODY", 1, {host, noscript, span, repeated, repeated});
  auto root = dnode(1, "#document", 9, {dnode(2, "HTML", 1, {body})});

  // Only the span has a snapshot entry, so whatever bounds its text, backend id 1009, ends up with
  // must come from the span.
  snapshot::SnapshotLookup snaps;
  snaps[1008].backend_node_id = 1008;
  snaps[1008].bounds = DomRect{10, 20, 100, 30};
  snaps[1008].computed_styles = {{"display", "inline"}};
  // The rectangle is an offset for absolute positions: the span lands at 10 + 5 = 15 and 20 + 7 =
  // 27. 1010 marks EM as having a listener, and 200 is the depth limit.
  auto built = svc.build_tree_core(root, {}, snaps, {}, DomRect{5, 7, 0, 0}, {1010}, "T", 200);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const auto& b = built->children_nodes.at(0).children_nodes.at(0);
  ASSERT_EQ(b.children_nodes.size(), 4u);  // noscript and its sub-tree are gone
  const auto& div = b.children_nodes[0];
  EXPECT_TRUE(div.children_nodes.empty());
  ASSERT_EQ(div.shadow_roots.size(), 1u);
  EXPECT_EQ(div.shadow_roots[0].shadow_root_type, "open");
  const auto& sp = b.children_nodes[1];
  EXPECT_EQ(sp.node_type, 1);
  EXPECT_EQ(sp.attributes, (std::unordered_map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(sp.xpath, "#document/html/body/span");
  EXPECT_EQ(*sp.absolute_position, (DomRect{15, 27, 100, 30}));
  const auto& tx = sp.children_nodes.at(0);
  EXPECT_EQ(*tx.snapshot_node->bounds, (DomRect{10, 20, 100, 30}));  // the parent's bounds
  EXPECT_EQ(*tx.absolute_position, (DomRect{15, 27, 100, 30}));
  EXPECT_EQ(b.children_nodes[2].node_name, "EM");
  EXPECT_TRUE(b.children_nodes[2].has_js_click_listener);
  EXPECT_EQ(b.children_nodes[3].uuid, b.children_nodes[2].uuid);  // the second visit is a copy
  EXPECT_EQ(built->target_id, "T");

  // The root itself is of the dropped kind, here in lower case, so no node is left to return and
  // the build reports an error.
  auto only_noscript = dnode(1, "noscript");
  auto none = svc.build_tree_core(only_noscript, {}, {}, {}, DomRect{}, {}, "T", 200);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "DOM tree build produced no root node");

  // 250 nested elements: built down to depth 200, whose node has no children.
  cdp::types::DomNode deep = dnode(1000, "DIV");
  // Each pass wraps the chain in a new parent, with ids counting down. The ids have to differ,
  // because a repeated one is taken for a node already built, as with EM above.
  for (int k = 999; k >= 750; --k) deep = dnode(k, "DIV", 1, {deep});
  auto deep_built = svc.build_tree_core(deep, {}, {}, {}, DomRect{}, {}, "T", 200);
  ASSERT_TRUE(deep_built.ok());
  const EnhancedDomTreeNode* n = &*deep_built;
  int depth = 0;
  while (!n->children_nodes.empty()) {
    n = &n->children_nodes[0];
    ++depth;
  }
  EXPECT_EQ(depth, 200);
}

TEST(DomTree, FramesVisibilityAndHiddenElements) {
  using Styles = std::map<std::string, std::string>;
  // A top document 1280x720 (threshold 1000) with an iframe at (100, 300) whose document is
  // 200 high, scrolled to y 0, and holds twelve hidden buttons far below its viewport and a
  // visible one at (10, 20).
  snapshot::SnapshotLookup snaps;
  // Overwrites each field of the entry, so a later call for the same backend id drops a client or
  // scroll rectangle that it does not pass.
  auto put = [&](int32_t backend, DomRect bounds, std::optional<DomRect> client = std::nullopt,
                 std::optional<DomRect> scroll = std::nullopt, Styles styles = {}) {
    auto& e = snaps[backend];
    e.backend_node_id = backend;
    e.bounds = bounds;
    e.client_rects = client;
    e.scroll_rects = scroll;
    e.computed_styles = styles;
  };
  std::vector<cdp::types::DomNode> buttons;
  for (int k = 0; k < 12; ++k) {
    buttons.push_back(dnode(100 + k, "BUTTON"));
    // The tops run from 4000 for k = 0 to 1800 for k = 11. With the frame 200 high and a threshold
    // of 1000 the limit is 1200, so all twelve are out of view.
    put(1100 + k, DomRect{0, 4000.0 - 200 * k, 50, 20});
  }
  auto visible_button = dnode(99, "BUTTON");
  put(1099, DomRect{10, 20, 50, 20});
  buttons.push_back(visible_button);
  auto gone = dnode(98, "BUTTON");
  // Lies within the frame's view and is hidden by style alone. It must not be listed: at 50 px it
  // would be the first entry.
  put(1098, DomRect{0, 50, 50, 20}, std::nullopt, std::nullopt, Styles{{"display", "none"}});
  buttons.push_back(gone);
  auto inner_html = dnode(21, "HTML", 1, buttons);
  inner_html.frame_id = "child";
  put(1021, DomRect{0, 0, 400, 200}, DomRect{0, 0, 400, 200}, DomRect{0, 0, 400, 5000});
  auto inner_doc = dnode(20, "#document", 9, {inner_html});
  auto iframe = dnode(11, "IFRAME");
  iframe.content_document = std::make_unique<cdp::types::DomNode>(inner_doc);
  put(1011, DomRect{100, 300, 400, 200}, DomRect{0, 0, 400, 200});
  auto html = dnode(2, "HTML", 1, {dnode(3, "BODY", 1, {iframe})});
  html.frame_id = "main";
  put(1002, DomRect{0, 0, 1280, 720}, DomRect{0, 0, 1280, 720}, DomRect{0, 0, 1280, 720});
  auto root = dnode(1, "#document", 9, {html});

  service::DomService svc;
  svc.viewport_threshold = 1000;
  auto built = svc.build_tree_core(root, {}, snaps, {}, DomRect{}, {}, "T", 200);
  ASSERT_TRUE(built.ok());
  // The hidden lists are filled by a separate pass, which relies on the visibility set by the
  // build and so has to follow it.
  service::DomService::count_hidden_elements_in_iframes(*built);
  const auto& fr = built->children_nodes[0].children_nodes[0].children_nodes[0];
  ASSERT_TRUE(fr.content_document);
  const auto& ih = fr.content_document->children_nodes[0];
  const auto& vb = ih.children_nodes[12];
  EXPECT_EQ(*vb.absolute_position, (DomRect{110, 320, 50, 20}));
  EXPECT_EQ(vb.is_visible, true);
  EXPECT_EQ(vb.xpath, "#document/html/button");  // the frame document starts its own path
  EXPECT_EQ(ih.children_nodes[0].is_visible, false);
  ASSERT_EQ(fr.hidden_elements_info.size(), 10u);
  EXPECT_TRUE(fr.has_hidden_content);
  // The button with k = 11 is the nearest, 1800 / 200 = 9.0 pages down. The tenth is k = 2 at
  // 3600, which makes 18.
  EXPECT_EQ(core::json::dump_compact(fr.hidden_elements_info[0]), R"({"tag":"button","text":"","pages":9.0})");
  EXPECT_EQ(fr.hidden_elements_info[9]["pages"], 18.0);  // 19 and 20 pages down are dropped

  // The same frame at (100, 50) with its document scrolled to y 300: nodes inside move by
  // (100, -250); the document's HTML element itself only by the frame's (100, 50).
  put(1011, DomRect{100, 50, 400, 200}, DomRect{0, 0, 400, 200});
  put(1021, DomRect{0, 0, 400, 200}, DomRect{0, 0, 400, 200}, DomRect{0, 300, 400, 5000});
  auto moved = svc.build_tree_core(root, {}, snaps, {}, DomRect{}, {}, "T", 200);
  ASSERT_TRUE(moved.ok());
  const auto& mf = moved->children_nodes[0].children_nodes[0].children_nodes[0];
  const auto& mh = mf.content_document->children_nodes[0];
  EXPECT_EQ(*mh.absolute_position, (DomRect{100, 50, 400, 200}));
  // The frame's 50 is added and the scroll offset taken off: 20 + 50 - 300 = -230.
  EXPECT_EQ(*mh.children_nodes[12].absolute_position, (DomRect{110, -230, 50, 20}));
  // Tested at (110, -230 + 50) in the top document after its own viewport test at (10, -280).
  EXPECT_EQ(mh.children_nodes[12].is_visible, true);
}

TEST(DomClickable, AccessibilityRulesAndRoles) {
  using clickable::ClickableElementDetector;
  // Properties keep the order given, which matters because the first one that decides ends the
  // check, as the two cases with focusable and hidden show.
  auto with_props = [](const std::string& tag, std::vector<std::pair<std::string, Json>> props,
                       std::optional<std::string> role = std::nullopt) {
    auto n = element(tag);
    n.ax_node.emplace();
    n.ax_node->role = role;
    for (auto& [k, v] : props) n.ax_node->properties.push_back({k, v});
    return n;
  };
  auto attr = [](const std::string& tag, std::string k, std::string v) {
    auto n = element(tag);
    n.attributes[k] = v;
    return n;
  };
  auto listener = [](const std::string& tag) {
    auto n = element(tag);
    n.has_js_click_listener = true;
    return n;
  };
  struct Case { const char* what; EnhancedDomTreeNode n; bool want; };
  // The texts false and None count as off, so a button disabled that way is judged by its tag.
  // checked counts by being there, even when false. The role listbox counts from the accessibility
  // node but not from the role attribute, and a negative tabindex still makes a div interactive. A
  // listener is enough for a div but not for the body.
  std::vector<Case> cases = {
      {"focusable before hidden", with_props("DIV", {{"focusable", true}, {"hidden", true}}), true},
      {"hidden before focusable", with_props("DIV", {{"hidden", true}, {"focusable", true}}), false},
      {"checked false still counts", with_props("DIV", {{"checked", false}}), true},
      {"disabled button", with_props("BUTTON", {{"disabled", true}}), false},
      {"disabled 'false' falls to the tag", with_props("BUTTON", {{"disabled", "false"}}), true},
      {"editable 'None' is falsy", with_props("DIV", {{"editable", "None"}}), false},
      {"accessibility role listbox", with_props("DIV", {}, "listbox"), true},
      {"role attribute listbox", attr("DIV", "role", "listbox"), false},
      {"role attribute Button", attr("DIV", "role", "Button"), false},
      {"negative tabindex", attr("DIV", "tabindex", "-1"), true},
      {"body with a listener", listener("BODY"), false},
      {"div with a listener", listener("DIV"), true},
  };
  for (auto& c : cases) EXPECT_EQ(ClickableElementDetector::is_interactive(c.n), c.want) << c.what;
  // Only elements can be interactive, so even a listener does not make a text node count.
  auto text = element("#text");
  text.node_type = 3;
  text.has_js_click_listener = true;
  EXPECT_FALSE(ClickableElementDetector::is_interactive(text));
}
