// The serializer, occlusion, compound controls, attribute text and page text over small
// hand-built enhanced trees: each fixture holds just the nodes that show one behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dererir_ude/dom/paint_order.hpp"
#include "dererir_ude/dom/serializer.hpp"

using namespace dererir_ude::dom;
using core::json::Json;
using paint_order::Rect;
using paint_order::RectUnionPure;
using serializer::DomTreeSerializer;
using views::DomRect;
using views::EnhancedDomTreeNode;
using views::SimplifiedNode;

namespace {

// Builds node trees in memory, runs them through the serializer or one of its stages, and compares
// flags, indices and text. The small builders make captured nodes, to which boxed() adds geometry
// and ax() accessibility data. Tests of the whole pipeline go through serialize(); tests of a
// single stage wrap nodes with simple() and call the stage directly, so they must set the flags
// that earlier stages would have set. This counter is shared and never reset, so node ids depend
// on what was built before, and tests that check exact index numbers assign them by hand.
int g_next_id = 1;

// Makes a visible element with an empty snapshot, which boxed() later writes into. Children are
// passed as finished nodes, so they have lower ids than their parent. The backend id is the node
// id plus 100, which keeps a node's two ids from being equal.
EnhancedDomTreeNode el(const std::string& name, std::unordered_map<std::string, std::string> attrs = {},
                       std::vector<EnhancedDomTreeNode> kids = {}) {
  EnhancedDomTreeNode n;
  n.node_id = g_next_id++;
  n.backend_node_id = n.node_id + 100;
  n.node_type = 1;
  n.node_name = name;
  n.attributes = std::move(attrs);
  n.is_visible = true;
  n.snapshot_node = views::EnhancedSnapshotNode{};
  n.children_nodes = std::move(kids);
  return n;
}

EnhancedDomTreeNode text(const std::string& v) {
  EnhancedDomTreeNode n;
  n.node_id = g_next_id++;
  n.backend_node_id = n.node_id + 100;
  n.node_type = 3;
  n.node_name = "#text";
  n.node_value = v;
  n.is_visible = true;
  n.snapshot_node = views::EnhancedSnapshotNode{};
  return n;
}

// The document node gets no snapshot, so it cannot be passed to boxed(), and its backend id stays
// at the default.
EnhancedDomTreeNode doc(std::vector<EnhancedDomTreeNode> kids) {
  EnhancedDomTreeNode n;
  n.node_id = g_next_id++;
  n.node_type = 9;
  n.node_name = "#document";
  n.children_nodes = std::move(kids);
  return n;
}

// The rectangle is x, y, width, height, unlike the corner pairs of the Rect type. A paint order of
// 0 is not stored, which leaves the node without one; the node must already have a snapshot.
EnhancedDomTreeNode boxed(EnhancedDomTreeNode n, DomRect r, int32_t paint = 0) {
  n.snapshot_node->bounds = r;
  if (paint) n.snapshot_node->paint_order = paint;
  return n;
}

// Properties keep the order given. The child ids matter for a select, which gets its compound
// components only when its accessibility node lists children.
views::EnhancedAxNode ax(std::vector<std::pair<std::string, Json>> props, std::vector<std::string> kids = {}) {
  views::EnhancedAxNode a;
  for (auto& [k, v] : props) a.properties.push_back({k, v});
  a.child_ids = std::move(kids);
  return a;
}

// Works on a copy of the node because add_compound_components writes into it. That call has to
// come first: the string builder reads what it stored, and without it the compound_components part
// would be missing.
std::string attrs_of(const EnhancedDomTreeNode& n) {
  SimplifiedNode s;
  s.enhanced_node = std::make_shared<EnhancedDomTreeNode>(n);
  DomTreeSerializer::add_compound_components(s, *s.enhanced_node);
  return DomTreeSerializer::build_attributes_string(s, serializer::default_include_attributes());
}

// Applies the 100 character cap to the expected text as well, so that long component lists can be
// written out in full in the cases.
std::string cc(const std::string& components) {
  return "compound_components=" + utils::cap_text_length(components, 100);
}

// Wraps a node without running any stage. Children of the reduced tree are exactly those passed as
// `kids`; the captured node's own children_nodes are not converted.
SimplifiedNode simple(EnhancedDomTreeNode n, std::vector<SimplifiedNode> kids = {}) {
  SimplifiedNode s;
  s.enhanced_node = std::make_shared<EnhancedDomTreeNode>(std::move(n));
  s.children = std::move(kids);
  return s;
}

// The first match in depth-first order, or null if the node was pruned. The result points into the
// given tree and is valid no longer than that tree.
const SimplifiedNode* find_node(const SimplifiedNode& n, const std::string& id) {
  auto it = n.enhanced_node->attributes.find("id");
  if (it != n.enhanced_node->attributes.end() && it->second == id) return &n;
  for (const auto& c : n.children)
    if (auto f = find_node(c, id)) return f;
  return nullptr;
}

// `exclusion` is the session id whose own opt-out attribute is honoured; without it that attribute
// has no effect. A failed serialization does not return here, since value() is taken without a
// check.
views::SerializedDomState serialize(EnhancedDomTreeNode root, const views::SerializedDomState* prev = nullptr,
                                    std::optional<std::string> exclusion = std::nullopt) {
  DomTreeSerializer s(std::move(root), prev, true, exclusion);
  return s.serialize().value();
}

}  // namespace

TEST(RectUnion, CoverageIsExactAndCapped) {
  RectUnionPure halves;
  // Rect holds two corners, so this is the left half and the next one the right half. They meet at
  // x = 50 with no gap, while in the second union the strip from 50 to 51 stays open and is enough
  // to fail.
  halves.add({0, 0, 50, 100});
  halves.add({50, 0, 100, 100});
  EXPECT_TRUE(halves.contains({0, 0, 100, 100}));
  RectUnionPure gap;
  gap.add({0, 0, 50, 100});
  gap.add({51, 0, 100, 100});
  EXPECT_FALSE(gap.contains({0, 0, 100, 100}));
  EXPECT_FALSE(RectUnionPure{}.contains({0, 0, 1, 1}));

  // An already covered rectangle adds nothing; overlapping ones add only their uncovered parts.
  RectUnionPure u;
  u.add({0, 0, 10, 10});
  u.add({2, 2, 8, 8});
  EXPECT_EQ(u.rects.size(), 1u);
  u.add({5, 5, 15, 15});
  // The stored rectangles must not overlap each other, though they may share an edge, hence <= and
  // not <. Overlap would mean that a part already covered was stored twice.
  for (size_t i = 0; i < u.rects.size(); ++i)
    for (size_t j = i + 1; j < u.rects.size(); ++j) {
      const Rect &a = u.rects[i], &b = u.rects[j];
      EXPECT_TRUE(a.x2 <= b.x1 || b.x2 <= a.x1 || a.y2 <= b.y1 || b.y2 <= a.y1);
    }
  // The part up to (10,10) comes from the first rectangle and the rest from pieces of the second.
  // The next query fails because the area with x from 10 to 12 and y from 2 to 5 lies in neither.
  EXPECT_TRUE(u.contains({8, 8, 12, 12}));
  EXPECT_FALSE(u.contains({8, 2, 12, 12}));

  RectUnionPure capped;
  capped.max_rects = 3;
  // The five squares are 10 apart and never merge, so the third fills the limit and the last two
  // are dropped. Past the limit the union therefore reports too little coverage, which leaves
  // nodes uncovered rather than hiding them wrongly.
  for (int i = 0; i < 5; ++i) capped.add({double(i * 10), 0, double(i * 10 + 5), 5});
  EXPECT_EQ(capped.rects.size(), 3u);
  EXPECT_FALSE(capped.contains({40, 0, 45, 5}));
}

TEST(PaintOrder, OpaqueHigherPaintCoversInItsOwnFrame) {
  // The overlay has paint order 5 against the button's 2 and a box of 200 by 200 around it, so its
  // styles alone decide each case.
  auto styled = [](std::map<std::string, std::string> st) {
    auto n = boxed(el("DIV", {{"id", "over"}}), {0, 0, 200, 200}, 5);
    n.snapshot_node->computed_styles = st;
    return n;
  };
  struct Case {
    const char* name;
    // Empty means that no styles were captured at all, which is different from a map that lacks a
    // background.
    std::optional<std::map<std::string, std::string>> styles;
    bool covered;
  };
  // Without captured styles a box counts as opaque, but a captured map must name a background
  // colour to cover. The clear colour is recognised as rgba(0, 0, 0, 0), the form in which
  // browsers report computed transparency, and not by the word. An opacity that is not a number
  // counts as full.
  std::vector<Case> cases = {
      {"no styles", std::nullopt, true},
      {"opaque background", std::map<std::string, std::string>{{"background-color", "rgb(0, 0, 0)"}}, true},
      {"no background style", std::map<std::string, std::string>{{"opacity", "1"}}, false},
      {"clear background", std::map<std::string, std::string>{{"background-color", "rgba(0, 0, 0, 0)"}}, false},
      {"word transparent", std::map<std::string, std::string>{{"background-color", "transparent"}}, true},
      {"opacity 0.5", std::map<std::string, std::string>{{"background-color", "red"}, {"opacity", "0.5"}}, false},
      {"opacity 0.8", std::map<std::string, std::string>{{"background-color", "red"}, {"opacity", "0.8"}}, true},
      {"unreadable opacity", std::map<std::string, std::string>{{"background-color", "red"}, {"opacity", "x"}}, true},
  };
  for (const auto& c : cases) {
    auto over = styled({});
    // Replaces the map that styled() stored, since the first case needs no map rather than an
    // empty one.
    over.snapshot_node->computed_styles = c.styles;
    auto button = boxed(el("BUTTON", {{"id", "b"}}), {10, 10, 50, 20}, 2);
    auto root = simple(el("BODY"), {simple(button), simple(over)});
    paint_order::remove_occluded(root);
    EXPECT_EQ(find_node(root, "b")->ignored_by_paint_order, c.covered) << c.name;
    EXPECT_FALSE(find_node(root, "over")->ignored_by_paint_order) << c.name;
  }

  // Other frames never cover; equal paint orders never cover each other; a node without
  // paint order neither covers nor is covered.
  auto in_frame = [](EnhancedDomTreeNode n, std::optional<std::string> f) {
    n.frame_id = std::move(f);
    return n;
  };
  // The boxes are identical, so frame and paint order are all that can differ. Node a has paint
  // order 1 and lies under b with 9 and under c and d with 4, yet it stays uncovered because none
  // of them belongs to its frame.
  auto root = simple(el("BODY"), {simple(in_frame(boxed(el("DIV", {{"id", "a"}}), {0, 0, 10, 10}, 1), "f1")),
                                  simple(in_frame(boxed(el("DIV", {{"id", "b"}}), {0, 0, 10, 10}, 9), "f2")),
                                  simple(boxed(el("DIV", {{"id", "c"}}), {0, 0, 10, 10}, 4)),
                                  simple(boxed(el("DIV", {{"id", "d"}}), {0, 0, 10, 10}, 4)),
                                  simple(boxed(el("DIV", {{"id", "e"}}), {0, 0, 10, 10}))});
  paint_order::remove_occluded(root);
  for (const char* id : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(find_node(root, id)->ignored_by_paint_order) << id;

  // A parent covered by its own opaque child painted later.
  auto parent = simple(boxed(el("DIV", {{"id", "p"}}), {0, 0, 10, 10}, 1),
                       {simple(boxed(el("DIV", {{"id", "k"}}), {0, 0, 10, 10}, 2))});
  paint_order::remove_occluded(parent);
  EXPECT_TRUE(find_node(parent, "p")->ignored_by_paint_order);
  EXPECT_FALSE(find_node(parent, "k")->ignored_by_paint_order);
}

TEST(AttributeString, PairsHintsAndRemovals) {
  auto input = [](std::unordered_map<std::string, std::string> a) { return el("INPUT", std::move(a)); };
  auto with_ax = [](EnhancedDomTreeNode n, views::EnhancedAxNode a) {
    n.ax_node = std::move(a);
    return n;
  };
  struct Case {
    const char* name;
    EnhancedDomTreeNode node;
    std::string want;
  };
  std::vector<Case> cases;
  // Neither attribute is in the default list of those to include, so nothing is written.
  cases.push_back({"nothing allowed", el("DIV", {{"class", "x"}, {"style", "y"}}), ""});
  cases.push_back({"blank and trimmed", el("DIV", {{"title", "  Search "}, {"alt", "   "}}), "title=Search"});
  cases.push_back({"date hints", input({{"type", "date"}}), "type=date placeholder=YYYY-MM-DD format=YYYY-MM-DD"});
  // The date hints depend on the exact lower-case type, unlike the password rule below, which also
  // holds for PASSWORD.
  cases.push_back({"Date capital", input({{"type", "Date"}}), "type=Date"});
  cases.push_back({"tel", input({{"type", "tel"}}), "type=tel placeholder=123-456-7890"});
  // A pattern already tells the expected form, so the sample number is left out.
  cases.push_back({"tel with pattern", input({{"type", "tel"}, {"pattern", "[0-9]+"}}), "type=tel pattern=[0-9]+"});
  // A typed password can arrive as an attribute or as either of two accessibility properties, and
  // none of the three may reach the text.
  cases.push_back({"password", with_ax(input({{"type", "password"}, {"value", "hunter22"}}),
                                       ax({{"value", "hunter22"}, {"valuetext", "hunter22"}})),
                   "type=password"});
  cases.push_back({"PASSWORD", with_ax(input({{"type", "PASSWORD"}, {"value", "hunter22"}}), ax({{"valuetext", "hunter22"}})),
                   "type=PASSWORD"});
  // The accessibility text replaces the markup's value, which may be out of date once the user has
  // typed, and is written under both names.
  cases.push_back({"valuetext wins", with_ax(input({{"type", "text"}, {"value", "zzz"}}), ax({{"valuetext", "abc"}})),
                   "type=text value=abc valuetext=abc"});
  // An empty value is written as '' to show that the field is empty, whereas a blank title or alt
  // is dropped. A value also keeps its outer blanks, as the next case shows.
  cases.push_back({"empty value", input({{"type", "text"}, {"value", ""}}), "type=text value=''"});
  cases.push_back({"value keeps blanks", input({{"type", "text"}, {"value", " a b "}}), "type=text value= a b "});
  // A type that only repeats the tag name is left out, but a role that does so is kept.
  cases.push_back({"button type", el("BUTTON", {{"type", "button"}}), ""});
  cases.push_back({"div role div", el("DIV", {{"role", "div"}}), "role=div"});
  // When id and name carry the same text the later one is dropped. Title and aria-label are both
  // kept even if equal.
  cases.push_back({"id and name", el("INPUT", {{"id", "search_query"}, {"name", "search_query"}}), "id=search_query"});
  cases.push_back({"title and aria-label", el("DIV", {{"title", "Close me"}, {"aria-label", "Close me"}}),
                   "title=Close me aria-label=Close me"});
  cases.push_back({"invalid false", with_ax(el("DIV"), ax({{"invalid", "false"}, {"required", "no"}})), ""});
  cases.push_back({"invalid true", with_ax(el("DIV"), ax({{"invalid", "true"}, {"required", "False"}})),
                   "invalid=true required=False"});
  // The state is known from both the attribute and the accessibility tree, but is written once.
  cases.push_back({"expanded", with_ax(el("DIV", {{"aria-expanded", "true"}}), ax({{"expanded", true}})), "expanded=true"});
  cases.push_back({"long value", el("DIV", {{"title", std::string(150, 'x')}}), "title=" + std::string(100, 'x') + "..."});
  std::string persian;
  // The letter takes two bytes in UTF-8, so the title has 60 characters in 120 bytes. It comes
  // through whole, which shows that the cap of 100 counts characters and can never split a letter.
  for (int i = 0; i < 60; ++i) persian += "\u0633";
  cases.push_back({"multi-byte", el("DIV", {{"title", persian}}), "title=" + persian});
  cases.push_back({"checked string", with_ax(el("DIV"), ax({{"checked", "true"}})), "checked=true"});
  cases.push_back({"number five", with_ax(el("DIV"), ax({{"level", 5}})), "level=5"});
  cases.push_back({"string five", with_ax(el("DIV"), ax({{"level", "5"}})), "level=5"});
  // A range without min and max gets the HTML defaults 0 and 100, written with one decimal.
  cases.push_back({"range", input({{"type", "range"}, {"id", "vol"}}),
                   "type=range id=vol compound_components=(name=Value,role=slider,min=0.0,max=100.0)"});
  for (const auto& c : cases) EXPECT_EQ(attrs_of(c.node), c.want) << c.name;
}

TEST(CompoundControls, ComponentsAndTheirText) {
  // A missing value attribute and an empty one are kept apart, because an option without the
  // attribute has its label as its value.
  auto option = [](const std::string& label, std::optional<std::string> value = std::nullopt) {
    std::unordered_map<std::string, std::string> a;
    if (value) a["value"] = *value;
    return el("OPTION", a, {text(label)});
  };
  // With `ax_kids` false the select still has an accessibility node, but one that lists no
  // children, and it then gets no components.
  auto select = [](std::vector<EnhancedDomTreeNode> opts, bool ax_kids = true) {
    auto s = el("SELECT", {}, std::move(opts));
    s.ax_node = ax({}, ax_kids ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    return s;
  };
  std::vector<EnhancedDomTreeNode> six;
  for (const char* l : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}) six.push_back(option(l));
  auto s6 = select(six);
  auto summary = DomTreeSerializer::extract_select_options(s6);
  EXPECT_EQ(summary.count, 6u);
  // Four labels are listed and the remaining 6 - 4 = 2 are summed up in a fifth entry.
  EXPECT_EQ(summary.first_options,
            (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta", "... 2 more options..."}));
  EXPECT_EQ(attrs_of(s6), cc("(name=Dropdown Toggle,role=button),(name=Options,role=listbox,count=6,"
                           "options=Alpha|Beta|Gamma|Delta|... 2 more options...)"));
  // Checks the helper itself: 120 characters become 100 plus the dots, so the expected strings
  // built with it rest on a known cut.
  EXPECT_EQ(cc(std::string(120, 'x')), "compound_components=" + std::string(100, 'x') + "...");
  EXPECT_EQ(attrs_of(select(six, false)), "");
  // An empty select still describes both of its parts, with a count of 0 and an empty list.
  EXPECT_EQ(attrs_of(select({})),
            "compound_components=(name=Dropdown Toggle,role=button),(name=Options,role=listbox,count=0,options=)");

  // Options count inside optgroups only; labels over 30 characters are cut.
  auto nested = select({el("OPTGROUP", {}, {option("a")}), el("DIV", {}, {option("b")}), option(std::string(31, 'l')),
                        option(std::string(30, 'm'))});
  auto ns = DomTreeSerializer::extract_select_options(nested);
  // The option inside the DIV is missing from the list. The label of 31 letters loses one and
  // gains dots, while the one of exactly 30 is left whole.
  EXPECT_EQ(ns.first_options, (std::vector<std::string>{"a", std::string(30, 'l') + "...", std::string(30, 'm')}));

  struct Hint {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  // Two-letter codes count only in capitals, and one address is enough for the email hint even
  // beside a plain value. The last case has a number behind five empty values and gets no hint.
  for (const auto& h : std::vector<Hint>{{{"1", "2", "3"}, "numeric"},
                                         {{"US", "CA", "MX"}, "country/state codes"},
                                         {{"us", "ca", "mx"}, std::nullopt},
                                         {{"2024-01-01", "2024-02-01"}, "date/path format"},
                                         {{"a@b.c", "plain"}, "email addresses"},
                                         {{"", "", "", "", "", "5"}, std::nullopt}}) {
    std::vector<EnhancedDomTreeNode> opts;
    for (const auto& v : h.values) opts.push_back(option("label", v));
    EXPECT_EQ(DomTreeSerializer::extract_select_options(select(opts)).format_hint, h.want) << h.values[0];
  }
  auto unlabelled = DomTreeSerializer::extract_select_options(select({option("Same"), option("Other", "")}));
  EXPECT_EQ(unlabelled.format_hint, std::nullopt);  // "Same" is its own value; the empty one is skipped

  struct Case {
    const char* name;
    EnhancedDomTreeNode node;
    std::string want;
  };
  std::vector<Case> cases;
  // The unreadable min is still shown as written but does not enter the slider component, where
  // the HTML default is not put in its place either. The blanks around 5 are trimmed and the
  // number is written as 5.0.
  cases.push_back({"range abc", el("INPUT", {{"type", "range"}, {"min", "abc"}, {"max", " 5 "}}),
                   "type=range min=abc max=5 " + cc("(name=Value,role=slider,max=5.0)")});
  // As with dates, the type must match in lower case for the control to be described.
  cases.push_back({"Range capital", el("INPUT", {{"type", "Range"}}), "type=Range"});
  // Unlike a range, a number field gets no default limits, so its value part has neither min nor
  // max.
  cases.push_back({"number", el("INPUT", {{"type", "number"}}),
                   "type=number " + cc("(name=Increment,role=button),(name=Decrement,role=button),(name=Value,role=textbox)")});
  cases.push_back({"file none", el("INPUT", {{"type", "file"}}),
                   "type=file " + cc("(name=Browse Files,role=button),(name=File Selected,role=textbox,current=\"None\")")});
  // The first three parts with their commas take 96 characters, so the cap cuts the volume part
  // after "(nam".
  cases.push_back({"audio", el("AUDIO"),
                   cc("(name=Play/Pause,role=button),(name=Progress,role=slider,min=0,max=100),(name=Mute,role=button),"
                      "(name=Volume,role=slider,min=0,max=100)")});
  cases.push_back({"week", el("INPUT", {{"type", "week"}}), "type=week placeholder=YYYY-W## format=YYYY-W##"});
  for (const auto& c : cases) EXPECT_EQ(attrs_of(c.node), c.want) << c.name;

  // The chosen file is the part after the last separator of the accessibility value text.
  for (auto [value, want] : {std::pair{"C:\\fakepath\\report.pdf", "report.pdf"}, {"a/b/c.txt", "c.txt"},
                             {"plain", "plain"}, {"dir/", ""}}) {
    // The attribute counts by being present, even with an empty value, and turns the name into
    // "Files Selected".
    auto f = el("INPUT", {{"type", "file"}, {"multiple", ""}});
    f.ax_node = ax({{"valuetext", value}});
    SimplifiedNode s = simple(f);
    DomTreeSerializer::add_compound_components(s, *s.enhanced_node);
    ASSERT_EQ(s.enhanced_node->compound_components.size(), 2u);
    // The stored component is read directly, since the attribute text could be cut. A path ending
    // in a separator gives an empty name, not "None".
    EXPECT_EQ(s.enhanced_node->compound_components[1]["valuenow"], want) << value;
    EXPECT_EQ(s.enhanced_node->compound_components[1]["name"], "Files Selected");
  }
  SimplifiedNode video = simple(el("VIDEO"));
  DomTreeSerializer::add_compound_components(video, *video.enhanced_node);
  // A video has one part more than the four of an audio element, the fullscreen button at the end.
  ASSERT_EQ(video.enhanced_node->compound_components.size(), 5u);
  EXPECT_EQ(video.enhanced_node->compound_components[4]["name"], "Fullscreen");
  EXPECT_TRUE(video.has_compound_components);
}

TEST(Serializer, SimplifyPruneAndExclude) {
  const std::string session = "0b7e6c1a-3f57-4a7e-9a11-5c4b1f0e2d77";
  auto hidden = [](EnhancedDomTreeNode n) {
    n.is_visible = false;
    return n;
  };
  // Each child of the body tries one rule. The hidden nodes have no visible descendants that could
  // keep them in the tree, and the opt-outs differ in value or suffix: TRUE works in capitals,
  // while "yes" does not count as true.
  auto page = doc({el("HTML", {}, {el("HEAD", {}, {el("TITLE", {}, {text("tt")})}),
                                   el("BODY", {}, {
                                                      el("SCRIPT", {}, {text("var a")}),
                                                      el("svg", {}, {el("clipPath", {{"id", "clip"}})}),
                                                      el("DIV", {{"id", "ex"}, {"data-dererir-ude-exclude", "TRUE"}}),
                                                      el("DIV", {{"id", "kept"}, {"data-dererir-ude-exclude", "yes"}}),
                                                      el("DIV", {{"id", "mine"}, {"data-dererir-ude-exclude-" + session, "true"}}),
                                                      el("DIV", {{"id", "theirs"}, {"data-dererir-ude-exclude-other", "true"}}),
                                                      el("P", {{"id", "one"}}, {text("a")}),
                                                      el("P", {{"id", "two"}}, {text("ab")}),
                                                      el("P", {{"id", "accent"}}, {text("\u00e9")}),
                                                      hidden(el("DIV", {{"id", "empty"}})),
                                                      hidden(el("DIV", {{"id", "labelled"}, {"aria-label", "x"}})),
                                                      hidden(el("INPUT", {{"id", "file"}, {"type", "file"}})),
                                                  })})});
  auto state = serialize(page, nullptr, session);
  ASSERT_TRUE(state.root);
  const SimplifiedNode& root = *state.root;
  // The document node does not show up in the reduced tree, so its html element becomes the root.
  EXPECT_EQ(root.enhanced_node->node_name, "HTML");
  // The clip path goes because nothing inside an svg is kept, and an aria-label does not save a
  // hidden div. A hidden file input is kept, as pages often hide it behind a styled button and it
  // is still needed for an upload.
  for (const char* gone : {"clip", "ex", "mine", "empty", "labelled"}) EXPECT_FALSE(find_node(root, gone)) << gone;
  for (const char* kept : {"kept", "theirs", "two", "accent", "file"}) EXPECT_TRUE(find_node(root, kept)) << kept;
  // A text of one letter is dropped, but its visible paragraph stays.
  EXPECT_TRUE(find_node(root, "one")->children.empty());
  // Without the session the per-session attribute does nothing.
  EXPECT_TRUE(find_node(*serialize(page).root, "mine"));

  // Only the page's own shadow roots make a shadow host, not the browser's inside controls.
  auto shadow_root = [](const char* type) {
    // Type 11 is a document fragment, the form in which a shadow root appears in the DOM.
    EnhancedDomTreeNode r;
    r.node_type = 11;
    r.node_name = "#document-fragment";
    r.shadow_root_type = type;
    r.children_nodes.push_back(el("SPAN", {}, {text("in shadow")}));
    return r;
  };
  auto ua = el("INPUT", {{"id", "ua"}});
  ua.shadow_roots.push_back(shadow_root("user-agent"));
  auto own = el("DIV", {{"id", "own"}});
  own.shadow_roots.push_back(shadow_root("open"));
  auto hosts = serialize(doc({el("BODY", {}, {ua, own})}));
  EXPECT_FALSE(find_node(*hosts.root, "ua")->is_shadow_host);
  EXPECT_TRUE(find_node(*hosts.root, "own")->is_shadow_host);

  // Nothing visible is still a successful result: the state has no root, and the text tells the
  // reader to wait.
  auto nothing = serialize(doc({hidden(el("DIV"))}));
  EXPECT_FALSE(nothing.root);
  EXPECT_TRUE(nothing.selector_map.empty());
  EXPECT_EQ(nothing.llm_representation(), "Empty DOM tree (you might have to wait for the page to load)");
}

TEST(Serializer, IndicesAreBackendIdsAndNewMarks) {
  auto button = [](const char* id, int backend) {
    auto b = el("BUTTON", {{"id", id}}, {text("go")});
    b.backend_node_id = backend;
    return b;
  };
  auto select = el("SELECT", {{"id", "sel"}});
  select.ax_node = ax({}, {"9"});
  select.backend_node_id = 70;
  // Buttons are built anew on each call and get new node ids, while their backend ids stay fixed.
  // That a is not new in the second run shows that the comparison goes by backend id.
  auto page = [&](bool extra) {
    std::vector<EnhancedDomTreeNode> kids{button("a", 57), button("b", 57), select};
    if (extra) kids.push_back(button("c", 58));
    auto body = el("BODY", {}, kids);
    // The body has the highest backend id in the tree, so an index made up for a duplicate has to
    // lie above 900.
    body.backend_node_id = 900;
    return doc({body});
  };
  auto first = serialize(page(false));
  std::map<std::string, uint64_t> idx;
  for (const char* id : {"a", "b", "sel"}) idx[id] = find_node(*first.root, id)->interactive_index.value_or(0);
  // The first of the two nodes that share 57 keeps it. The second needs another index, or the two
  // would compete for one entry in the selector map.
  EXPECT_EQ(idx["a"], 57u);
  EXPECT_GT(idx["b"], 900u);  // above every backend id of the tree
  EXPECT_EQ(idx["sel"], 70u);
  EXPECT_EQ(first.selector_map.size(), 3u);
  EXPECT_EQ(first.selector_map.at(57)->attributes.at("id"), "a");
  EXPECT_FALSE(find_node(*first.root, "a")->is_new);
  EXPECT_TRUE(find_node(*first.root, "sel")->is_new);  // compound controls are new every time

  // The first state is the reference: 57 is known there and 58 is not, so c is the only button
  // marked.
  auto second = serialize(page(true), &first);
  EXPECT_FALSE(find_node(*second.root, "a")->is_new);
  EXPECT_TRUE(find_node(*second.root, "c")->is_new);
  EXPECT_TRUE(find_node(*second.root, "sel")->is_new);

  // The captured tree never sees the compound components written through the reduced tree.
  DomTreeSerializer ser(page(false), nullptr, true, std::nullopt);
  auto st = ser.serialize().value();
  EXPECT_FALSE(st.selector_map.at(70)->compound_components.empty());
  // The path goes from the document to the body and on to its third child, the select.
  const auto& captured_select = ser.root()->children_nodes[0].children_nodes[2];
  EXPECT_TRUE(captured_select.compound_components.empty());
  // A second run over the same object must give the same text, so serializing may neither use up
  // the captured tree nor let components pile up in it.
  EXPECT_EQ(ser.serialize().value().llm_representation(), st.llm_representation());
}

TEST(Serializer, BoxFilterAndContainers) {
  // The link's box is 100 by 20 at the origin, and the child boxes are measured against it.
  auto in_link = [](EnhancedDomTreeNode child) {
    auto a = boxed(el("A", {{"id", "link"}, {"href", "/x"}}), {0, 0, 100, 20});
    a.children_nodes.push_back(std::move(child));
    return a;
  };
  struct Case {
    const char* name;
    EnhancedDomTreeNode child;
    bool excluded;
  };
  // A child that lies inside the link's box is folded into the link unless it has a meaning of its
  // own, such as a role, a label tag or an aria-label that is not blank. Shifted down by 0.4, the
  // span has 19.6 of its 20 px inside, or 98%, and that is no longer enough. A box without width
  // is not folded in.
  std::vector<Case> cases = {
      {"span inside", boxed(el("SPAN", {{"id", "c"}}, {text("Go")}), {0, 0, 100, 20}), true},
      {"span role button", boxed(el("SPAN", {{"id", "c"}, {"role", "button"}}, {text("Go")}), {0, 0, 100, 20}), false},
      {"label", boxed(el("LABEL", {{"id", "c"}}, {text("Go")}), {0, 0, 100, 20}), false},
      {"aria-label", boxed(el("SPAN", {{"id", "c"}, {"aria-label", "go"}}), {0, 0, 100, 20}), false},
      {"blank aria-label", boxed(el("SPAN", {{"id", "c"}, {"aria-label", " "}}, {text("Go")}), {0, 0, 100, 20}), true},
      {"2% outside", boxed(el("SPAN", {{"id", "c"}}, {text("Go")}), {0, 0.4, 100, 20}), false},
      {"zero area", boxed(el("SPAN", {{"id", "c"}}, {text("Go")}), {0, 0, 0, 20}), false},
  };
  for (auto& c : cases) {
    auto state = serialize(doc({el("BODY", {}, {in_link(c.child)})}));
    const auto* n = find_node(*state.root, "c");
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->excluded_by_parent, c.excluded) << c.name;
    if (c.excluded) EXPECT_FALSE(n->interactive_index) << c.name;
  }
  auto excluded = serialize(doc({el("BODY", {}, {in_link(cases[0].child)})}));
  // The folded span writes no line of its own, so the link is not followed by a second entry for
  // the same target.
  EXPECT_EQ(excluded.llm_representation().find("<span"), std::string::npos);

  // Scrollable containers: the listed roles, select and dropdown classes get an index even
  // with interactive descendants; a plain one does not.
  auto scroller = [](std::unordered_map<std::string, std::string> a) {
    // The map is a copy, so the case keeps its single entry, which the failure message below
    // prints.
    a["id"] = "s";
    auto d = el("DIV", a, {el("BUTTON", {}, {text("in")})});
    d.is_scrollable = true;
    return d;
  };
  struct Container {
    std::unordered_map<std::string, std::string> attrs;
    bool indexed;
  };
  // The class is matched by more than a plain search for "dropdown": search-dropdown counts beside
  // "ui" but not alone.
  for (const auto& c : std::vector<Container>{{{{"role", "listbox"}}, true},
                                              {{}, false},
                                              {{{"class", "ui selection dropdown"}}, true},
                                              {{{"class", "ui search-dropdown"}}, true},
                                              {{{"class", "search-dropdown"}}, false}}) {
    auto state = serialize(doc({el("BODY", {}, {scroller(c.attrs)})}));
    EXPECT_EQ(find_node(*state.root, "s")->interactive_index.has_value(), c.indexed)
        << (c.attrs.empty() ? "" : c.attrs.begin()->second);
  }
}

TEST(PageText, LinesMarkersAndFrameNotes) {
  // No serializer runs in this test, so the index and the new mark are set by hand and the text
  // can be checked apart from how they are assigned.
  auto indexed = [](EnhancedDomTreeNode n, uint64_t i, bool is_new = false, std::vector<SimplifiedNode> kids = {}) {
    auto s = simple(std::move(n), std::move(kids));
    s.is_interactive = true;
    s.interactive_index = i;
    s.is_new = is_new;
    return s;
  };
  // A null type leaves the root's type unset, and the text then calls it open.
  auto shadow = [](const char* type, std::vector<SimplifiedNode> kids) {
    EnhancedDomTreeNode r;
    r.node_type = 11;
    r.node_name = "#document-fragment";
    if (type) r.shadow_root_type = type;
    return simple(r, std::move(kids));
  };
  auto frame = el("IFRAME");
  // A whole number of pages is written with one decimal as 2.0, and 1.25 comes out as 1.2. The
  // second entry has no text and gives empty quotes.
  frame.hidden_elements_info = {Json{{"tag", "button"}, {"text", "Buy"}, {"pages", 2}}, Json{{"tag", "a"}, {"pages", 1.25}}};
  auto frame2 = el("IFRAME");
  // This frame knows that something is hidden but has no list, so it gets the general note.
  frame2.has_hidden_content = true;
  // The folded node has no line and adds no depth: its text is one tab in, directly below the
  // link.
  auto excluded = simple(el("SPAN"), {simple(text("inside"))});
  excluded.excluded_by_parent = true;
  auto host = simple(el("X-HOST"), {shadow("closed", {indexed(el("INPUT"), 44)})});
  host.is_shadow_host = true;
  // The indexed path and the shadow root are both left out of the text, because an svg is written
  // as a single collapsed line.
  auto svg_host = simple(el("svg"), {shadow(nullptr, {}), indexed(el("path"), 5)});
  svg_host.is_shadow_host = true;
  // Covered text gets no line at all, although the node is still in the tree.
  auto covered_text = simple(text("covered"));
  covered_text.ignored_by_paint_order = true;
  auto scroll = el("DIV");
  scroll.is_scrollable = true;

  // The children stand in the order of the expected lines. The nested divs without an index do not
  // indent, which is why "plain" starts at the margin.
  auto root = simple(el("BODY"), {simple(el("DIV"), {simple(el("DIV"), {simple(text("plain"))})}),
                                  indexed(el("A"), 12, true, {excluded}), host, svg_host, covered_text,
                                  simple(frame, {simple(el("HTML"))}), simple(frame2), simple(scroll),
                                  indexed(scroll, 7, true)});
  views::SerializedDomState state;
  state.root = root;
  // A scrollable node with an index has its number inside the scroll mark, and the star for a new
  // node comes before both.
  std::string want =
      "<body />\n"
      "<div />\n"
      "<div />\n"
      "plain\n"
      "*[12]<a />\n"
      "\tinside\n"
      "|SHADOW(closed)|<x-host />\n"
      "Closed Shadow\n"
      "\t[44]<input />\n"
      "Shadow End\n"
      "|SHADOW(open)|<svg /> <!-- SVG content collapsed -->\n"
      "|IFRAME|<iframe /> (scroll)\n"
      "... (2 more elements below - scroll to reveal):\n"
      "    <button> \"Buy\" ~2.0 pages down\n"
      "    <a> \"\" ~1.2 pages down\n"
      "\t<html />\n"
      "|IFRAME|<iframe /> (scroll)\n"
      "... (more content below viewport - scroll to reveal)\n"
      "|scroll element|<div />\n"
      "*|scroll element[7]<div />\n";
  EXPECT_EQ(state.llm_representation(), want);

  // An empty shadow root still gets its opening line, but the closing "Shadow End" is written only
  // when there was content, as in the closed host above.
  auto lonely = simple(el("DIV"), {shadow(nullptr, {})});
  lonely.is_shadow_host = true;
  state.root = lonely;
  EXPECT_EQ(state.llm_representation(), "|SHADOW(open)|<div />\nOpen Shadow\n");
}
