/*
 * Reduces a captured DOM tree to the elements worth showing, gives interactive ones an index and
 * prints the result as indented text. serialize() runs the passes in a fixed order: build the
 * reduced tree, mark covered nodes, prune, exclude boxes lying inside clickable parents, then
 * number. Each pass relies on the flags or the node set left by the one before. The numbering
 * shares the selector map, the reserved ids and a cache of interactivity answers, which are reset
 * on each run. Printing is a separate step that starts from a finished state and only reads the
 * tree.
 */
#include "dererir_ude/dom/serializer.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dererir_ude/dom/clickable.hpp"
#include "dererir_ude/dom/numbers.hpp"
#include "dererir_ude/dom/paint_order.hpp"

namespace dererir_ude::dom::utils {

std::string cap_text_length(std::string_view text, size_t max_chars) {
  // The limit is in characters, not bytes, and the dots come on top of it: 101 characters with a
  // limit of 100 give 103.
  if (core::text::char_count(text) <= max_chars) return std::string(text);
  return std::string(core::text::take_chars(text, max_chars)) + "...";
}

}  // namespace dererir_ude::dom::utils

namespace dererir_ude::dom::serializer {

namespace {

// An element with one of these tags goes together with its whole subtree. The svg tag itself isn't
// listed, so a drawing survives as one element without its shapes.
const std::unordered_set<std::string>& dropped_tags() {
  static const std::unordered_set<std::string> k{"head", "meta",    "link",     "style",    "title",    "script",
                                                  "noscript", "g",    "use",      "path",     "rect",     "line",
                                                  "circle",  "ellipse", "polygon", "polyline", "defs",    "mask",
                                                  "pattern", "clippath", "image",  "text",     "tspan"};
  return k;
}

std::optional<std::string> attr(const EnhancedDomTreeNode& n, const std::string& name) {
  auto it = n.attributes.find(name);
  if (it == n.attributes.end()) return std::nullopt;
  return it->second;
}

bool has_attr(const EnhancedDomTreeNode& n, const std::string& name) { return n.attributes.count(name) != 0; }

bool visible(const EnhancedDomTreeNode& n) { return n.is_visible == true; }

bool is_file_input(const EnhancedDomTreeNode& n) { return n.tag_name() == "input" && attr(n, "type") == "file"; }

// Works by code point, so white space outside ASCII separates words too.
std::vector<std::string> split_white(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(s, i);
    if (core::text::is_white_space(cp)) continue;
    size_t end = i;
    while (end < s.size()) {
      // k probes one code point ahead, and end follows only if that isn't white space, which keeps
      // the separator out of the word.
      size_t k = end;
      char32_t c = core::text::next_code_point(s, k);
      if (core::text::is_white_space(c)) break;
      end = k;
    }
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

Json component(const char* role, const char* name) {
  Json o = Json::object();
  o["role"] = role;
  o["name"] = name;
  return o;
}

Json bound(std::optional<double> v) {
  // JSON has no notation for infinity or NaN, so these become null just like an absent number.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// The file name after the last slash or backslash.
std::string base_name(const std::string& path) {
  // "C:\docs\cv.pdf" gives "cv.pdf". A path without a separator is returned whole, and one that
  // ends in a separator gives an empty name.
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

// The order matters: build_attributes_string prints attributes in this order, and of two names
// with the same long value the earlier one is normally kept.
const std::vector<std::string>& default_include_attributes() {
  static const std::vector<std::string> k{
      "title",          "type",           "checked",       "id",             "name",
      "role",           "value",          "placeholder",   "data-date-format", "alt",
      "aria-label",     "aria-expanded",  "data-state",    "aria-checked",   "aria-valuemin",
      "aria-valuemax",  "aria-valuenow",  "aria-placeholder", "pattern",     "min",
      "max",            "minlength",      "maxlength",     "step",           "accept",
      "multiple",       "inputmode",      "autocomplete",  "aria-autocomplete", "list",
      "data-mask",      "data-inputmask", "data-datepicker", "format",       "expected_format",
      "contenteditable", "pseudo",        "selected",      "expanded",       "pressed",
      "disabled",       "invalid",        "valuemin",      "valuemax",       "valuenow",
      "keyshortcuts",   "haspopup",       "multiselectable", "required",     "valuetext",
      "level",          "busy",           "live",          "ax_name"};
  return k;
}

Json safe_parse_number(std::string_view text) { return bound(safe_parse_optional_number(text)); }

std::optional<double> safe_parse_optional_number(std::string_view text) {
  // Trimmed here because parse_f64 refuses blanks.
  return numbers::parse_f64(core::text::trim(text));
}

// ---------------------------------------------------------------------------------------------
// Compound controls

void DomTreeSerializer::collect_options(const EnhancedDomTreeNode& node,
                                        std::vector<std::pair<std::string, std::string>>& out) {
  // Only optgroup is descended into, so options come out in document order and an option nested in
  // another tag isn't found.
  for (const auto& child : node.children_nodes) {
    std::string tag = child.tag_name();
    if (tag == "option") {
      std::string label = child.get_all_children_text(-1);
      // The label stands in only when the value attribute is absent. An empty value attribute
      // stays empty, and extract_select_options then leaves it out of its sample.
      std::string value = attr(child, "value").value_or(label);
      out.emplace_back(std::move(label), std::move(value));
    } else if (tag == "optgroup") {
      collect_options(child, out);
    }
  }
}

SelectOptionSummary DomTreeSerializer::extract_select_options(const EnhancedDomTreeNode& select) {
  std::vector<std::pair<std::string, std::string>> options;
  collect_options(select, options);
  SelectOptionSummary s;
  // Four labels are listed, followed by one entry for the rest: seven options give four labels and
  // "... 3 more options...", while count is still 7.
  for (size_t i = 0; i < options.size() && i < 4; ++i) s.first_options.push_back(utils::cap_text_length(options[i].first, 30));
  if (options.size() > 4) s.first_options.push_back("... " + std::to_string(options.size() - 4) + " more options...");
  s.count = options.size();
  std::vector<std::string> sample;
  // The hint rests on the non-empty values among the first five options, so a leading "please
  // choose" entry with an empty value doesn't spoil it.
  for (size_t i = 0; i < options.size() && i < 5; ++i)
    if (!options[i].second.empty()) sample.push_back(options[i].second);
  if (sample.empty()) return s;
  auto all = [&](auto pred) { return std::all_of(sample.begin(), sample.end(), pred); };
  // The first pattern that fits wins. "10" and "20" are numeric, "US" and "CA" are codes, and
  // "2024-01-02" falls through to the date/path test. These three need the whole sample to agree,
  // whereas a single "@" is enough for the email hint.
  if (all([](const std::string& v) {
        return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      }))
    s.format_hint = "numeric";
  else if (all([](const std::string& v) {
             return v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z';
           }))
    s.format_hint = "country/state codes";
  else if (all([](const std::string& v) { return v.find('/') != std::string::npos || v.find('-') != std::string::npos; }))
    s.format_hint = "date/path format";
  else if (std::any_of(sample.begin(), sample.end(), [](const std::string& v) { return v.find('@') != std::string::npos; }))
    s.format_hint = "email addresses";
  return s;
}

// Describes the inner parts of native controls, such as the sliders of a video, which aren't
// ordinary elements of the page. The parts end up on the node's enhanced node, where
// build_attributes_string turns them into text.
void DomTreeSerializer::add_compound_components(SimplifiedNode& node, const EnhancedDomTreeNode& enhanced) {
  std::string tag = enhanced.tag_name();
  std::vector<Json> parts;
  auto media = [&] {
    parts.push_back(component("button", "Play/Pause"));
    Json progress = component("slider", "Progress");
    progress["valuemin"] = 0;
    progress["valuemax"] = 100;
    parts.push_back(progress);
    parts.push_back(component("button", "Mute"));
    Json volume = component("slider", "Volume");
    volume["valuemin"] = 0;
    volume["valuemax"] = 100;
    parts.push_back(volume);
  };
  if (tag == "audio") {
    media();
  } else if (tag == "video") {
    media();
    parts.push_back(component("button", "Fullscreen"));
  } else if (tag == "details") {
    parts.push_back(component("button", "Toggle Disclosure"));
    parts.push_back(component("region", "Content Area"));
  } else if (tag == "select") {
    // A select without accessibility children gets no parts at all, not even the toggle button.
    if (!enhanced.ax_node || enhanced.ax_node->child_ids.empty()) return;
    SelectOptionSummary summary = extract_select_options(enhanced);
    parts.push_back(component("button", "Dropdown Toggle"));
    Json list = component("listbox", "Options");
    list["options_count"] = summary.count;
    std::string joined;
    // Labels are joined with a bar, as in "Red|Green|Blue".
    for (size_t i = 0; i < summary.first_options.size(); ++i) joined += (i ? "|" : "") + summary.first_options[i];
    list["first_options"] = joined;
    if (summary.format_hint) list["format_hint"] = *summary.format_hint;
    parts.push_back(list);
  } else if (tag == "input") {
    auto type = attr(enhanced, "type");
    if (!type) return;
    if (*type == "range") {
      Json slider = component("slider", "Value");
      // An absent limit takes HTML's own default for range inputs, 0 or 100. One that is present
      // but unreadable becomes null.
      slider["valuemin"] = safe_parse_number(attr(enhanced, "min").value_or("0"));
      slider["valuemax"] = safe_parse_number(attr(enhanced, "max").value_or("100"));
      parts.push_back(slider);
    } else if (*type == "number") {
      // Number inputs have no default limits, so an absent min or max stays empty, becomes null
      // below and is then left out of the printed text.
      auto read = [&](const char* name) -> std::optional<double> {
        auto v = attr(enhanced, name);
        return v ? safe_parse_optional_number(*v) : std::nullopt;
      };
      auto lo = read("min"), hi = read("max");
      for (auto [role, name] : {std::pair{"button", "Increment"}, {"button", "Decrement"}, {"textbox", "Value"}}) {
        Json c = component(role, name);
        c["valuemin"] = bound(lo);
        c["valuemax"] = bound(hi);
        parts.push_back(c);
      }
    } else if (*type == "color") {
      parts.push_back(component("textbox", "Hex Value"));
      parts.push_back(component("button", "Color Picker"));
    } else if (*type == "file") {
      std::optional<std::string> current;
      // The accessibility text comes before the value attribute, and "None" is used only when
      // neither exists. Only the last part of the path is shown.
      if (enhanced.ax_node) current = enhanced.ax_node->property_str("valuetext");
      if (!current) current = attr(enhanced, "value");
      std::string file = current ? base_name(*current) : "None";
      parts.push_back(component("button", "Browse Files"));
      Json selected = component("textbox", has_attr(enhanced, "multiple") ? "Files Selected" : "File Selected");
      selected["valuenow"] = file;
      parts.push_back(selected);
    }
  }
  // Without parts the node goes on sharing the captured one, and no copy is made.
  if (parts.empty()) return;
  node.has_compound_components = true;
  // The enhanced node may be shared with the captured tree: change a private copy.
  auto copy = std::make_shared<EnhancedDomTreeNode>(node.enhanced_node ? *node.enhanced_node : enhanced);
  // The copy is filled before it is assigned, because enhanced_node gives read-only access. From
  // then on this node no longer points into the captured tree.
  copy->compound_components = std::move(parts);
  node.enhanced_node = std::move(copy);
}

// ---------------------------------------------------------------------------------------------
// Pipeline

DomTreeSerializer::DomTreeSerializer(EnhancedDomTreeNode root, const SerializedDomState* previous,
                                     bool paint_order_filtering, std::optional<std::string> exclusion_id)
    : root_node_(std::make_shared<const EnhancedDomTreeNode>(std::move(root))),
      exclusion_id_(std::move(exclusion_id)),
      paint_order_filtering_(paint_order_filtering) {
  // Only the session and backend id of each earlier element are kept. With no earlier state the
  // set stays empty, and no element is marked new by comparison.
  if (previous)
    for (const auto& [index, node] : previous->selector_map)
      if (node) previous_node_keys_.emplace(node->session_id.value_or(""), node->backend_node_id);
}

// A read-only share of a node of the captured tree, keeping the whole tree alive.
std::shared_ptr<const EnhancedDomTreeNode> DomTreeSerializer::share(const EnhancedDomTreeNode& node) const {
  // The aliasing constructor points at the node but counts references on the root. The node must
  // therefore belong to the tree held by root_node_.
  return std::shared_ptr<const EnhancedDomTreeNode>(root_node_, &node);
}

// Tells which elements act as one target together with their content. filter_tree_recursive uses
// their box to exclude what lies inside. Roles are compared exactly: a div with the role button
// qualifies, one with the role link doesn't.
bool DomTreeSerializer::is_propagating_element(const std::string& tag, const std::optional<std::string>& role) {
  if (tag == "a" || tag == "button") return true;
  if (!role) return false;
  if (tag == "div" || tag == "span") return *role == "button" || *role == "combobox";
  if (tag == "input") return *role == "combobox";
  return false;
}

// Returns the reduced copy of a node, or nothing to drop it with its subtree. The cases are the
// DOM node types: 1 element, 3 text, 9 document and 11 document fragment, which is what a shadow
// root is.
std::optional<SimplifiedNode> DomTreeSerializer::create_simplified_tree(const EnhancedDomTreeNode& node) {
  switch (node.node_type) {
    case 1: {
      std::string tag = node.tag_name();
      if (dropped_tags().count(tag)) return std::nullopt;
      // Two attributes exclude a subtree: one ending in this serializer's exclusion id and a
      // general one below. Only the value "true", in any case, has an effect.
      if (exclusion_id_) {
        auto v = attr(node, "data-dererir-ude-exclude-" + *exclusion_id_);
        if (v && core::text::to_lower(*v) == "true") return std::nullopt;
      }
      if (auto v = attr(node, "data-dererir-ude-exclude"); v && core::text::to_lower(*v) == "true") return std::nullopt;
      // A frame whose document was captured is kept whether or not it is visible, and the children
      // of that document become its children. The frame takes no part in the tests below.
      if ((tag == "iframe" || tag == "frame") && node.content_document) {
        SimplifiedNode s;
        s.enhanced_node = share(node);
        for (const auto& c : node.content_document->children_nodes)
          if (auto r = create_simplified_tree(c)) s.children.push_back(std::move(*r));
        return s;
      }
      bool is_visible = visible(node);
      bool scrollable = node.is_actually_scrollable();
      // The browser's own shadow roots of form controls and media (type "user-agent") are
      // not the page's components: they make no shadow host.
      bool shadow_host = false;
      for (const auto* list : {&node.children_nodes, &node.shadow_roots})
        for (const auto& c : *list)
          if (c.node_type == 11 && c.shadow_root_type != "user-agent") shadow_host = true;
      // An element is marked when it is visible or carries an aria- attribute or pseudo. This lets
      // a hidden element with such an attribute reach optimize_tree, which drops it if nothing
      // else supports it.
      bool marked = is_visible;
      for (const auto& [name, value] : node.attributes)
        if (name.rfind("aria-", 0) == 0 || name == "pseudo") marked = true;
      // Pages often hide the file input behind a styled button, so it is kept even when invisible.
      if (is_file_input(node) && !marked) {
        marked = true;
      } else if (!(scrollable || shadow_host || !node.children_nodes.empty() || !node.shadow_roots.empty() || marked)) {
        // A leaf with nothing in its favour is dropped before a node is built for it.
        return std::nullopt;
      }
      SimplifiedNode s;
      s.enhanced_node = share(node);
      s.is_shadow_host = shadow_host;
      for (const auto* list : {&node.children_nodes, &node.shadow_roots})
        for (const auto& c : *list)
          if (auto r = create_simplified_tree(c)) s.children.push_back(std::move(*r));
      add_compound_components(s, node);
      // An unmarked wrapper lives on only through children that survived, so this test has to
      // follow the recursion.
      if (marked || scrollable || !s.children.empty()) return s;
      return std::nullopt;
    }
    case 3: {
      // The size is in bytes after trimming. A lone "x" is dropped, while a single Chinese
      // character, three bytes in UTF-8, is kept.
      if (node.snapshot_node && visible(node) && core::text::trim(node.node_value).size() >= 2) {
        SimplifiedNode s;
        s.enhanced_node = share(node);
        return s;
      }
      return std::nullopt;
    }
    case 9: {
      // A document yields its first surviving child and no more. The doctype falls under the
      // default case, so this is normally the html element.
      for (const auto* list : {&node.children_nodes, &node.shadow_roots})
        for (const auto& c : *list)
          if (auto r = create_simplified_tree(c)) return r;
      return std::nullopt;
    }
    case 11: {
      // A shadow root is returned even without children. Whether an empty one stays is settled in
      // optimize_tree.
      SimplifiedNode s;
      s.enhanced_node = share(node);
      for (const auto* list : {&node.children_nodes, &node.shadow_roots})
        for (const auto& c : *list)
          if (auto r = create_simplified_tree(c)) s.children.push_back(std::move(*r));
      return s;
    }
    default:
      return std::nullopt;
  }
}

// Works from the bottom up, so a parent that loses its last child here can go in the same pass.
// The node is taken by value and its children are moved, not copied.
std::optional<SimplifiedNode> DomTreeSerializer::optimize_tree(std::optional<SimplifiedNode> node) {
  if (!node) return std::nullopt;
  std::vector<SimplifiedNode> kept;
  kept.reserve(node->children.size());
  for (auto& c : node->children)
    if (auto r = optimize_tree(std::move(c))) kept.push_back(std::move(*r));
  node->children = std::move(kept);
  const auto& en = *node->enhanced_node;
  bool shown = en.snapshot_node && visible(en);
  // A childless node stays only if it is shown, scrollable, text or a file input. Having children
  // is enough to keep any node.
  if (!shown && !en.is_actually_scrollable() && en.node_type != 3 && node->children.empty() && !is_file_input(en))
    return std::nullopt;
  return node;
}

// active_bounds is the box of the nearest propagating ancestor that has one. An element lying
// inside it to at least the threshold share is taken as part of that ancestor and flagged, unless
// it is a target of its own.
void DomTreeSerializer::filter_tree_recursive(SimplifiedNode& node, const std::optional<views::DomRect>& active_bounds,
                                              size_t& excluded, double threshold) {
  const auto& en = *node.enhanced_node;
  std::string tag = en.tag_name();
  auto role = attr(en, "role");
  const views::DomRect* own = en.snapshot_node && en.snapshot_node->bounds ? &*en.snapshot_node->bounds : nullptr;
  // Text nodes are exempt, so the words inside a link or button are still printed.
  if (active_bounds && en.node_type != 3 && own) {
    const views::DomRect& c = *own;
    const views::DomRect& p = *active_bounds;
    double area = c.width * c.height;
    bool contained = false;
    // An element without area has no meaningful ratio and is never excluded.
    if (area != 0) {
      double ho = std::max(0.0, std::min(c.x + c.width, p.x + p.width) - std::max(c.x, p.x));
      double vo = std::max(0.0, std::min(c.y + c.height, p.y + p.height) - std::max(c.y, p.y));
      // The ratio is the share of the child's own area that lies inside. A child 100 by 20 that
      // sticks out by 10 sideways gives 90 * 20 / 2000 = 0.9.
      double ratio = ho * vo / area;
      contained = !std::isnan(ratio) && ratio >= threshold;
    }
    if (contained) {
      // Form controls, nested propagating elements and those with a click handler keep their own
      // entry. A label that isn't blank or one of the roles below has the same effect.
      bool keep = tag == "textarea" || tag == "select" || tag == "input" || tag == "label" ||
                  is_propagating_element(tag, role) || has_attr(en, "onclick");
      if (!keep)
        if (auto label = attr(en, "aria-label"); label && !core::text::is_blank(*label)) keep = true;
      if (!keep && role)
        for (const char* r : {"button", "tab", "radio", "link", "checkbox", "menuitem", "option"})
          if (*role == r) keep = true;
      if (!keep) {
        // Only a flag is set. The children stay in the tree, and printing puts them in this node's
        // place.
        node.excluded_by_parent = true;
        ++excluded;
      }
    }
  }
  std::optional<views::DomRect> next = active_bounds;
  // The inner box replaces the outer one instead of being merged with it. A propagating element
  // without a box leaves the outer bounds in force.
  if (is_propagating_element(tag, role) && own) next = *own;
  for (auto& c : node.children) filter_tree_recursive(c, next, excluded, threshold);
}

bool DomTreeSerializer::is_interactive_cached(const EnhancedDomTreeNode& node) {
  // The session is part of the key, so equal node ids from two sessions don't share an answer. The
  // cache pays off because nested scroll containers ask about the same descendants again and
  // again.
  auto key = std::make_pair(node.session_id, node.node_id);
  auto it = interactive_cache_.find(key);
  if (it != interactive_cache_.end()) return it->second;
  bool v = clickable::ClickableElementDetector::is_interactive(node);
  interactive_cache_.emplace(std::move(key), v);
  return v;
}

bool DomTreeSerializer::has_interactive_descendants(const SimplifiedNode& node) {
  // Looks at every level below the node but not at the node itself. The exclusion and paint order
  // flags aren't consulted, so a covered button still counts.
  for (const auto& c : node.children)
    if (is_interactive_cached(*c.enhanced_node) || has_interactive_descendants(c)) return true;
  return false;
}

void DomTreeSerializer::assign_interactive_indices_and_mark_new_nodes(SimplifiedNode& node) {
  // An excluded or covered node gets no index, but its children are still visited below and may
  // get one.
  if (!node.excluded_by_parent && !node.ignored_by_paint_order) {
    const auto& en = *node.enhanced_node;
    std::string tag = en.tag_name();
    bool interactive = is_interactive_cached(en);
    bool shown = visible(en) && en.snapshot_node;
    bool scrollable = en.is_actually_scrollable();
    bool file_input = is_file_input(en);
    // Decides whether a scrollable element gets an index. It does if its role, tag or class shows
    // a widget such as a menu or list, or if nothing inside it is interactive. Otherwise the inner
    // elements carry the indices.
    auto container_rule = [&] {
      if (auto role = attr(en, "role")) {
        std::string r = core::text::to_lower(*role);
        for (const char* k : {"menu", "tree", "grid", "combobox", "listbox", "menubar"})
          if (r == k) return true;
      }
      if (tag == "select") return true;
      if (auto cls = attr(en, "class")) {
        auto tokens = split_white(*cls);
        bool ui = false;
        for (const auto& t : tokens) {
          if (t == "dropdown-menu" || t == "select-menu" || t == "dropdown") return true;
          if (t == "ui") ui = true;
        }
        // Needs the separate word "ui" and "dropdown" anywhere in the class: "ui my-dropdown"
        // matches, "my-dropdown" alone doesn't.
        if (ui && cls->find("dropdown") != std::string::npos) return true;
      }
      return !has_interactive_descendants(node);
    };
    bool index = false;
    if (interactive && !en.snapshot_node &&
        (tag == "a" || tag == "button" || tag == "input" || tag == "select" || tag == "textarea")) {
      // Without layout data visibility can't be shown, so such a control counts only as a file
      // input or when its path leads through a shadow root.
      index = scrollable ? container_rule() : (file_input || en.xpath.find("::shadow") != std::string::npos);
    } else if (interactive) {
      index = scrollable ? container_rule() : (shown || file_input);
    } else {
      // A scroll area that isn't interactive can still get an index, so that it can be addressed.
      index = scrollable && container_rule();
    }
    if (index) {
      // The backend id serves as the index wherever possible, so an element whose id lasts between
      // two runs normally keeps its number.
      uint64_t candidate = static_cast<uint64_t>(static_cast<int64_t>(en.backend_node_id));
      if (selector_map_.count(candidate)) {
        // Taken when the id is already in use, as when two sessions both have a node 5. With 12 as
        // the largest id in the tree, the second node 5 gets 13 and the search for the next clash
        // starts at 14.
        candidate = next_index_;
        while (reserved_backend_ids_.count(static_cast<int32_t>(candidate)) || selector_map_.count(candidate)) ++candidate;
        next_index_ = candidate + 1;
      }
      node.is_interactive = true;
      node.interactive_index = candidate;
      selector_map_[candidate] = node.enhanced_node;
      if (node.has_compound_components) {
        // Elements with compound parts are marked new on each run, whether or not they were there
        // before.
        node.is_new = true;
      } else if (!previous_node_keys_.empty() &&
                 !previous_node_keys_.count({en.session_id.value_or(""), en.backend_node_id})) {
        node.is_new = true;
      }
    }
  }
  for (auto& c : node.children) assign_interactive_indices_and_mark_new_nodes(c);
}

core::Result<SerializedDomState> DomTreeSerializer::serialize() {
  // Cleared first, so a second call doesn't run into the indices of the first one.
  selector_map_.clear();
  reserved_backend_ids_.clear();
  next_index_ = 1;
  interactive_cache_.clear();

  std::optional<SimplifiedNode> root = create_simplified_tree(*root_node_);
  // Runs before pruning. The flags are stored in the nodes themselves, so they survive when
  // optimize_tree moves the nodes around.
  if (paint_order_filtering_ && root) paint_order::remove_occluded(*root);
  root = optimize_tree(std::move(root));
  if (root) {
    size_t excluded = 0;
    // The root has no propagating ancestor, so the walk starts without bounds.
    filter_tree_recursive(*root, std::nullopt, excluded, containment_threshold_);
    if (excluded > 0) core::log::debug("dererir_ude::dom", "BBox filtering excluded " + std::to_string(excluded) + " nodes");
    std::vector<const SimplifiedNode*> stack{&*root};
    int64_t largest = 0;
    bool any = false;
    while (!stack.empty()) {
      const SimplifiedNode* n = stack.back();
      stack.pop_back();
      // Every id in the tree is reserved before numbering starts. Otherwise a substitute index
      // could take the number of a node that is reached later.
      int32_t id = n->enhanced_node->backend_node_id;
      reserved_backend_ids_.insert(id);
      if (!any || id > largest) largest = id;
      any = true;
      for (const auto& c : n->children) stack.push_back(&c);
    }
    // Substitutes start one past the largest id. It is held in 64 bits, so adding one can't
    // overflow even for the largest 32-bit id.
    next_index_ = static_cast<uint64_t>(largest + 1);
    assign_interactive_indices_and_mark_new_nodes(*root);
  }
  SerializedDomState state;
  state.root = std::move(root);
  state.selector_map = selector_map_;
  return state;
}

// ---------------------------------------------------------------------------------------------
// Attribute text

std::string DomTreeSerializer::build_attributes_string(const SimplifiedNode& node,
                                                       const std::vector<std::string>& include) {
  // Values are gathered in pairs from the attributes, then the accessibility properties, then the
  // control's current value, with later sources overwriting earlier ones. Only afterwards are the
  // order, the repeats and the needless entries settled.
  if (!node.enhanced_node) return "";
  const EnhancedDomTreeNode& en = *node.enhanced_node;
  std::unordered_set<std::string> allowed(include.begin(), include.end());
  std::map<std::string, std::string> pairs;
  std::string tag = en.tag_name();

  for (const auto& [name, value] : en.attributes) {
    if (!allowed.count(name)) continue;
    auto trimmed = core::text::trim(value);
    // Attributes that are blank after trimming are left out.
    if (!trimmed.empty()) pairs[name] = std::string(trimmed);
  }
  auto type = attr(en, "type");
  static const std::pair<const char*, const char*> kHints[] = {
      {"date", "YYYY-MM-DD"}, {"time", "HH:MM"}, {"datetime-local", "YYYY-MM-DDTHH:MM"}, {"month", "YYYY-MM"},
      {"week", "YYYY-W##"}};
  // Gives the form in which a native date or time input takes its value, so a type of month yields
  // YYYY-MM. The format entry replaces one set by the page, but is printed only if include lists
  // it.
  auto hint_for = [&](const std::string& t) -> const char* {
    for (auto [k, v] : kHints)
      if (t == k) return v;
    return nullptr;
  };
  if (tag == "input" && type)
    if (const char* h = hint_for(*type)) pairs["format"] = h;
  // A placeholder set by the page wins. The telephone sample is used only without a pattern
  // attribute, since it might contradict the pattern.
  if (allowed.count("placeholder") && !pairs.count("placeholder") && tag == "input" && type) {
    if (*type == "tel") {
      if (!has_attr(en, "pattern")) pairs["placeholder"] = "123-456-7890";
    } else if (const char* h = hint_for(*type)) {
      pairs["placeholder"] = h;
    }
  }
  bool password = tag == "input" && type && core::text::to_lower(*type) == "password";
  if (en.ax_node) {
    for (const auto& p : en.ax_node->properties) {
      if (!allowed.count(p.name) || !p.value) continue;
      // The accessibility tree may carry what was typed, so these two properties are skipped for a
      // password field.
      if (password && (p.name == "valuetext" || p.name == "value")) continue;
      std::string text;
      if (p.value->is_boolean()) {
        text = p.value->get<bool>() ? "true" : "false";
      } else {
        text = core::json::dump_compact(*p.value);
        // A string is dumped with its JSON quotes, which are stripped here, so "mixed" in quotes
        // becomes plain mixed. Text made of quotes alone becomes empty and is skipped.
        size_t a = text.find_first_not_of('"');
        if (a == std::string::npos) {
          text.clear();
        } else {
          size_t b = text.find_last_not_of('"');
          text = text.substr(a, b - a + 1);
        }
        if (core::text::is_blank(text)) continue;
      }
      // Overwrites an attribute of the same name, so the state reported by the browser wins over
      // the markup.
      pairs[p.name] = text;
    }
  }
  if (tag == "input" || tag == "select" || tag == "textarea") {
    if (password) {
      // Removes the value copied from the attribute, which the loop over the properties doesn't
      // touch.
      pairs.erase("value");
    } else {
      // The value attribute holds the initial content, while the first valuetext property can
      // reflect the present one and so takes precedence when it is a string.
      const views::EnhancedAxProperty* valuetext = nullptr;
      if (en.ax_node)
        for (const auto& p : en.ax_node->properties)
          if (p.name == "valuetext") {
            valuetext = &p;
            break;
          }
      if (valuetext && valuetext->value && valuetext->value->is_string())
        pairs["value"] = valuetext->value->get<std::string>();
      else if (auto v = attr(en, "value"))
        pairs["value"] = *v;
    }
  }
  // Each part becomes a bracketed group and the groups are joined with commas. The progress slider
  // of an audio element reads (name=Progress,role=slider,min=0,max=100).
  if (!en.compound_components.empty()) {
    std::string all;
    for (size_t i = 0; i < en.compound_components.size(); ++i) {
      const Json& c = en.compound_components[i];
      std::vector<std::string> parts;
      auto str = [&](const char* key) -> const Json* {
        return c.is_object() && c.contains(key) && c[key].is_string() ? &c[key] : nullptr;
      };
      // Null limits are left out, but a null options_count would be printed as null.
      auto present = [&](const char* key, bool null_counts) -> const Json* {
        if (!c.is_object() || !c.contains(key)) return nullptr;
        if (!null_counts && c[key].is_null()) return nullptr;
        return &c[key];
      };
      if (auto v = str("name")) parts.push_back("name=" + v->get<std::string>());
      if (auto v = str("role")) parts.push_back("role=" + v->get<std::string>());
      if (auto v = present("valuemin", false)) parts.push_back("min=" + core::json::dump_compact(*v));
      if (auto v = present("valuemax", false)) parts.push_back("max=" + core::json::dump_compact(*v));
      if (auto v = present("valuenow", false)) parts.push_back("current=" + core::json::dump_compact(*v));
      if (auto v = present("options_count", true)) parts.push_back("count=" + core::json::dump_compact(*v));
      if (auto v = str("first_options")) parts.push_back("options=" + v->get<std::string>());
      if (auto v = str("format_hint")) parts.push_back("format=" + v->get<std::string>());
      std::string text = "(";
      for (size_t k = 0; k < parts.size(); ++k) text += (k ? "," : "") + parts[k];
      all += (i ? "," : "") + text + ")";
    }
    pairs["compound_components"] = all;
  }
  if (pairs.empty()) return "";

  std::vector<std::string> order;
  // Printing follows include, and the find guards against a name listed twice there.
  for (const auto& name : include)
    if (pairs.count(name) && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  // The parts go last and are printed even if include doesn't name them.
  if (pairs.count("compound_components")) {
    order.erase(std::remove(order.begin(), order.end(), "compound_components"), order.end());
    order.push_back("compound_components");
  }
  if (order.size() >= 2) {
    static const std::unordered_set<std::string> kProtected{"value",      "title",       "format",
                                                            "aria-label", "placeholder", "expected_format"};
    std::map<std::string, std::string> seen;
    std::vector<std::string> kept;
    for (const auto& name : order) {
      const std::string& v = pairs[name];
      // Drops a value already shown under an earlier name. With id and name both "username", only
      // id remains. Values of up to five bytes, such as "true" and "false", may be equal by chance
      // and are kept.
      if (v.size() > 5) {
        // Protected names are printed even when they repeat a value, because the name itself tells
        // the reader something.
        if (seen.count(v) && !kProtected.count(name)) continue;
        seen.emplace(v, name);
      }
      kept.push_back(name);
    }
    order = std::move(kept);
  }
  // Both containers must lose the name, as later tests look in pairs while printing walks order.
  auto drop = [&](const std::string& name) {
    pairs.erase(name);
    order.erase(std::remove(order.begin(), order.end(), name), order.end());
  };
  if (!pairs.empty()) {
    if (auto it = pairs.find("role"); it != pairs.end() && it->second == en.node_name) drop("role");
  }
  if (!pairs.empty()) {
    // A button element of type button would only say the same thing twice.
    if (auto it = pairs.find("type"); it != pairs.end() && core::text::iequals_ascii(it->second, en.node_name)) drop("type");
  }
  if (!pairs.empty()) {
    if (auto it = pairs.find("invalid"); it != pairs.end() && it->second == "false") drop("invalid");
  }
  if (!pairs.empty()) {
    if (auto it = pairs.find("required");
        it != pairs.end() && (it->second == "false" || it->second == "0" || it->second == "no"))
      drop("required");
  }
  // With both present, the entry from the accessibility tree stands and the markup's own one goes.
  if (!pairs.empty() && pairs.count("expanded") && pairs.count("aria-expanded")) drop("aria-expanded");

  std::string out;
  for (const auto& name : order) {
    auto it = pairs.find(name);
    if (it == pairs.end()) continue;
    if (!out.empty()) out += ' ';
    out += name;
    // Values, including the joined compound parts, are cut to 100 characters. An empty one is
    // printed as a pair of quotes, as for a text input whose value attribute is empty.
    if (!it->second.empty())
      out += "=" + utils::cap_text_length(it->second, 100);
    else
      out += "=''";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Page text

namespace {

const char* shadow_marker(const SimplifiedNode& node) {
  // One closed root among the children makes the whole host closed. A root without a type counts
  // as open.
  for (const auto& c : node.children)
    if (c.enhanced_node->node_type == 11 && c.enhanced_node->shadow_root_type &&
        core::text::to_lower(*c.enhanced_node->shadow_root_type) == "closed")
      return "|SHADOW(closed)|";
  return "|SHADOW(open)|";
}

void frame_notes(const EnhancedDomTreeNode& en, const std::string& indent, std::string& out) {
  // The list of hidden elements takes precedence, and the general remark appears only when there
  // is no list. A field that is absent or of the wrong type prints as empty text, or as 0 pages.
  if (!en.hidden_elements_info.empty()) {
    out += indent + "... (" + std::to_string(en.hidden_elements_info.size()) +
           " more elements below - scroll to reveal):\n";
    for (const Json& r : en.hidden_elements_info) {
      auto text_of = [&](const char* key) -> std::string {
        return r.is_object() && r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : "";
      };
      double pages = r.is_object() && r.contains("pages") && r["pages"].is_number() ? r["pages"].get<double>() : 0.0;
      out += indent + "    <" + text_of("tag") + "> \"" + text_of("text") + "\" ~" + views::fixed(pages, 1) +
             " pages down\n";
    }
  } else if (en.has_hidden_content) {
    out += indent + "... (more content below viewport - scroll to reveal)\n";
  }
}

}  // namespace

// Prints a node and its subtree depth first, one line for each element or text, with one tab per
// level.
void DomTreeSerializer::serialize_tree_inner(const SimplifiedNode& node, const std::vector<std::string>& include,
                                             size_t depth, std::string& out) {
  if (node.excluded_by_parent) {
    // The flagged node prints nothing, and its children move up to its depth.
    for (const auto& c : node.children) serialize_tree_inner(c, include, depth, out);
    return;
  }
  const EnhancedDomTreeNode& en = *node.enhanced_node;
  std::string indent(depth, '\t');
  if (en.node_type == 1) {
    std::string tag = en.tag_name();
    std::string line = indent;
    if (node.is_shadow_host) line += shadow_marker(node);
    std::string attrs = build_attributes_string(node, include);
    auto index_text = [&] { return std::to_string(node.interactive_index.value_or(0)); };
    // A drawing is a single line whatever it contains, so its children aren't visited.
    if (tag == "svg") {
      if (node.is_interactive) line += std::string(node.is_new ? "*" : "") + "[" + index_text() + "]";
      line += "<svg";
      if (!attrs.empty()) line += " " + attrs;
      line += " /> <!-- SVG content collapsed -->\n";
      out += line;
      return;
    }
    bool scrollable = en.is_actually_scrollable();
    bool show_scroll = en.should_show_scroll_info();
    bool frame = tag == "iframe" || tag == "frame";
    // The first matching form wins, so a frame with an index shows the index and not the frame
    // marker. A new element 12 starts with *[12], and one with scroll information reads |scroll
    // element[12].
    if (node.is_interactive) {
      if (node.is_new) line += "*";
      line += (show_scroll ? "|scroll element[" : "[") + index_text() + "]<" + tag;
    } else if (scrollable) {
      line += "|scroll element|<" + tag;
    } else if (tag == "iframe") {
      line += "|IFRAME|<" + tag;
    } else if (tag == "frame") {
      line += "|FRAME|<" + tag;
    } else {
      line += "<" + tag;
    }
    if (!attrs.empty()) line += " " + attrs;
    line += " />";
    if (show_scroll) {
      std::string info = en.get_scroll_info_text();
      if (!info.empty()) line += " (" + info + ")";
    }
    line += '\n';
    out += line;
    if (frame) frame_notes(en, indent, out);
    // Only elements with an index, a scroll area or a frame indent their children. Plain wrappers
    // leave the depth alone, which keeps deep markup from drifting to the right.
    size_t next = (node.is_interactive || scrollable || frame) ? depth + 1 : depth;
    for (const auto& c : node.children) serialize_tree_inner(c, include, next, out);
  } else if (en.node_type == 3) {
    auto trimmed = core::text::trim(en.node_value);
    // Covered text is silent, whereas a covered element is still printed, only without an index.
    if (en.snapshot_node && visible(en) && !node.ignored_by_paint_order && trimmed.size() >= 2) {
      out += indent;
      out += trimmed;
      out += '\n';
    }
  } else if (en.node_type == 11) {
    bool closed = en.shadow_root_type && core::text::to_lower(*en.shadow_root_type) == "closed";
    out += indent + (closed ? "Closed Shadow\n" : "Open Shadow\n");
    // The end marker appears only when something was printed between it and the opening line's
    // position in the tree, that is, when the root has children.
    if (!node.children.empty()) {
      for (const auto& c : node.children) serialize_tree_inner(c, include, depth + 1, out);
      out += indent + "Shadow End\n";
    }
  }
}

}  // namespace dererir_ude::dom::serializer

namespace dererir_ude::dom::views {

std::string SerializedDomState::llm_representation(const std::vector<std::string>* include_attributes) const {
  if (!root) return serializer::kEmptyDomText;
  std::string out;
  // A null pointer selects the default list. An empty list is something else: it suppresses the
  // attributes but not the compound parts.
  serializer::DomTreeSerializer::serialize_tree_inner(
      *root, include_attributes ? *include_attributes : serializer::default_include_attributes(), 0, out);
  return out;
}

}  // namespace dererir_ude::dom::views
