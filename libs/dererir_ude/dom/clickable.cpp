/*
 * Runs one element through an ordered series of tests, and the first test that decides ends the
 * work. Order is therefore part of the meaning: a refusal only holds against the tests placed
 * after it, so a script click listener wins over a disabled accessibility property. The strong
 * signs come first, then keywords, accessibility properties, tags, attributes and roles, and the
 * guesses from size and cursor come last. The helpers and word tables only read the node, and no
 * state is kept between calls.
 */
#include "dererir_ude/dom/clickable.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/unicode.hpp"

namespace dererir_ude::dom::clickable {

namespace {

constexpr std::array<std::string_view, 10> kSearchKeywords = {
    "search", "magnify", "glass", "lookup", "find", "query", "search-icon", "search-btn", "search-button", "searchbox"};
constexpr std::array<std::string_view, 9> kInteractiveTags = {"a",       "input",   "button",   "select",  "option",
                                                              "details", "summary", "textarea", "optgroup"};
constexpr std::array<std::string_view, 6> kHandlerAttrs = {"onclick",   "onkeyup",     "onmouseup",
                                                           "onkeydown", "onmousedown", "tabindex"};
constexpr std::array<std::string_view, 16> kInteractiveRoles = {
    "button",  "option",  "tab",      "row",    "radio",     "link",       "cell",       "menuitem",
    "checkbox", "textbox", "combobox", "slider", "search", "searchbox", "spinbutton", "gridcell"};
constexpr std::array<std::string_view, 5> kIconAttrs = {"class", "role", "onclick", "aria-label", "data-action"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool has_keyword(const std::string& s) {
  for (auto k : kSearchKeywords)
    if (s.find(k) != std::string::npos) return true;
  return false;
}

// Turns each inner run of ASCII white space into one space. The space is written only when a
// further character follows, so the result neither starts nor ends with one.
std::string collapse_ws(const std::string& s) {
  std::string out;
  size_t i = 0;
  std::string_view rest = core::text::trim(s);
  bool gap = false;
  for (; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += rest[i];
  }
  return out;
}

// The absolute position wins over the snapshot bounds. With neither, the result is empty and the
// size tests in is_interactive don't apply.
std::optional<views::DomRect> element_box(const views::EnhancedDomTreeNode& n) {
  if (n.absolute_position) return n.absolute_position;
  if (n.snapshot_node && n.snapshot_node->bounds) return n.snapshot_node->bounds;
  return std::nullopt;
}

}  // namespace

bool ax_truthy(const std::optional<core::json::Json>& v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Text counts as false when empty or when it reads 0, none or false in any case, so "False" is
    // false and "no" is true.
    if (s.empty()) return false;
    std::string l = core::text::to_lower(s);
    return !(l == "0" || l == "none" || l == "false");
  }
  return true;  // array or object
}

bool ClickableElementDetector::has_form_control_descendant_inner(const views::EnhancedDomTreeNode& node, size_t depth,
                                                                 size_t max_depth) {
  // depth counts the levels already descended. Called with 0 and 2, the search looks at children
  // and grandchildren and stops before the level below them.
  if (depth >= max_depth) return false;
  auto check = [&](const views::EnhancedDomTreeNode& c) {
    if (c.node_type != 1) return false;
    std::string t = c.tag_name();
    if (t == "input" || t == "select" || t == "textarea") return true;
    return has_form_control_descendant_inner(c, depth + 1, max_depth);
  };
  for (const auto& c : node.children_nodes)
    if (check(c)) return true;
  for (const auto& s : node.shadow_roots)
    if (check(s)) return true;
  return false;
}

bool ClickableElementDetector::is_interactive(const views::EnhancedDomTreeNode& n) {
  if (n.node_type != 1) return false;
  std::string tag = n.tag_name();
  // Refused before the listener test, so a listener on the page as a whole doesn't turn the entire
  // page into one target.
  if (tag == "html" || tag == "body") return false;
  if (n.has_js_click_listener) return true;
  if (tag == "span" && has_form_control_descendant_inner(n, 0, 2)) return true;
  if (tag == "iframe" || tag == "frame") {
    // Both sides must exceed 100: a frame of exactly 100 by 100 isn't accepted here and goes on to
    // the later tests.
    auto box = element_box(n);
    if (box && box->height > 100 && box->width > 100) return true;
  }
  if (tag == "label") {
    // A label with "for" names its control elsewhere, so it isn't a target in its own right unless
    // the listener test above has already accepted it.
    if (n.attributes.count("for")) return false;
    if (has_form_control_descendant_inner(n, 0, 2)) return true;
  }
  if (!n.attributes.empty()) {
    // Keywords match as substrings, so a class "searchbar-icon" hits through "search".
    if (auto c = n.attributes.find("class"); c != n.attributes.end())
      if (has_keyword(collapse_ws(core::text::to_lower(c->second)))) return true;
    if (auto i = n.attributes.find("id"); i != n.attributes.end())
      if (has_keyword(core::text::to_lower(i->second))) return true;
    for (const auto& [k, v] : n.attributes)
      if (k.rfind("data-", 0) == 0 && has_keyword(core::text::to_lower(v))) return true;
  }
  if (n.ax_node) {
    // Properties are judged in their stored order, and the first decisive one returns at once.
    for (const auto& p : n.ax_node->properties) {
      const std::string& name = p.name;
      if (name == "hidden" || name == "disabled") {
        if (ax_truthy(p.value)) return false;
      } else if (name == "checked" || name == "pressed" || name == "expanded" || name == "selected") {
        // Having the state is enough. A checked property of false still counts, because it shows
        // that the element carries such a state.
        if (p.value) return true;
      } else if (name == "editable" || name == "settable" || name == "required" || name == "focusable" ||
                 name == "autocomplete" || name == "keyshortcuts") {
        if (ax_truthy(p.value)) return true;
      }
    }
  }
  if (in(kInteractiveTags, tag)) return true;
  // Only presence counts, whatever the value, so a tabindex of -1 qualifies too.
  for (auto a : kHandlerAttrs)
    if (n.attributes.count(std::string(a))) return true;
  if (auto r = n.attributes.find("role"); r != n.attributes.end() && in(kInteractiveRoles, r->second)) return true;
  if (n.ax_node && n.ax_node->role && (in(kInteractiveRoles, *n.ax_node->role) || *n.ax_node->role == "listbox"))
    return true;
  // Icon-sized boxes, 10 to 50 on both sides with the limits included, need one further hint. A 24
  // by 24 element with a class passes, one 60 wide doesn't.
  if (auto box = element_box(n); box && box->width >= 10 && box->width <= 50 && box->height >= 10 && box->height <= 50) {
    for (auto a : kIconAttrs)
      if (n.attributes.count(std::string(a))) return true;
  }
  if (n.snapshot_node && n.snapshot_node->cursor_style == "pointer") return true;
  return false;
}

}  // namespace dererir_ude::dom::clickable
