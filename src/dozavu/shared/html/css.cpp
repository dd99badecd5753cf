/*
 * Reads style-sheet text into a flat list of simple rules and finds those that match an element.
 * Text goes through comment removal, a split at closing braces and a split into declarations, and
 * each accepted selector of a group gets rules of its own. The lookup maps hold positions in that
 * list, so rules are only ever appended, and a smaller position means an earlier rule. Matching
 * hands back candidates with their specificity and leaves choosing between them to the caller.
 */
#include "dozavu/shared/html/css.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace dozavu::shared::html {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unsigned decimal with an optional leading "+", fitting 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is at most UINT32_MAX before this step, so the multiplication cannot overflow 64
    // bits and the check below sees the true result.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Comparisons are exact, so name and value must arrive trimmed and in lower case. A later call
// overwrites an earlier one, which makes the last declaration of a property win.
void apply(StyleProps& p, std::string_view name, std::string_view value) {
  if (name == "display") {
    p.hidden = value == "none" ? 1 : 0;
  } else if (name == "font-style") {
    p.italic = (value == "italic" || value == "oblique") ? 1 : 0;
  } else if (name == "font-weight") {
    bool bold = value == "bold" || value == "bolder";
    // Numeric weights are bold from 600 up: "700" gives 1, while "500" and "normal" give 0, which
    // is not the same as leaving the property unset.
    if (!bold)
      if (auto n = parse_u32(value)) bold = *n >= 600;
    p.bold = bold ? 1 : 0;
  } else if (name == "text-decoration" || name == "text-decoration-line") {
    // A value with neither word, such as "underline", leaves strike as it was.
    if (value == "none") p.strike = 0;
    else if (value.find("line-through") != std::string_view::npos) p.strike = 1;
  }
}

template <class F>
void split_each(std::string_view s, char sep, F&& f) {
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    // Also runs for the last piece, even an empty one: "a;b;" yields "a", "b" and "". The
    // callbacks skip empty pieces themselves.
    f(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

std::string strip_comments(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  size_t pos = 0;
  while (true) {
    size_t open = css.find("/*", pos);
    if (open == std::string_view::npos) {
      out.append(css.substr(pos));
      return out;
    }
    out.append(css.substr(pos, open - pos));
    // Starts past the opening mark so that its star cannot also close the comment. A comment left
    // open drops the rest of the text.
    size_t close = css.find("*/", open + 2);
    if (close == std::string_view::npos) return out;
    pos = close + 2;
  }
}

}  // namespace

std::pair<StyleProps, StyleProps> parse_declarations(std::string_view text) {
  StyleProps normal, important;
  split_each(text, ';', [&](std::string_view piece) {
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = lower_ascii(core::text::trim(piece.substr(0, colon)));
    std::string value = lower_ascii(core::text::trim(piece.substr(colon + 1)));
    StyleProps* target = &normal;
    // For "bold !important" the mark is at 5, the target becomes the important set and the value
    // is cut back to "bold". Any other word after the mark is cut too, but the declaration stays
    // normal.
    if (size_t bang = value.find('!'); bang != std::string::npos) {
      if (core::text::trim(std::string_view(value).substr(bang + 1)) == "important") target = &important;
      value.resize(bang);
      value = std::string(core::text::trim_end(value));
    }
    apply(*target, name, value);
  });
  return {normal, important};
}

void Stylesheet::append(Rule rule) {
  size_t idx = rules_.size();
  // A rule goes into exactly one index, class before tag, so a lookup cannot collect it twice.
  if (rule.class_) by_class_[*rule.class_].push_back(idx);
  else if (rule.tag) by_tag_[*rule.tag].push_back(idx);
  else untagged_.push_back(idx);
  rules_.push_back(std::move(rule));
}

void Stylesheet::add(std::string_view css) {
  std::string text = strip_comments(css);
  split_each(text, '}', [&](std::string_view piece) {
    size_t brace = piece.find('{');
    if (brace == std::string_view::npos) return;
    const auto decls = parse_declarations(piece.substr(brace + 1));
    const StyleProps& normal = decls.first;
    const StyleProps& important = decls.second;
    if (normal.all_unset() && important.all_unset()) return;
    split_each(piece.substr(0, brace), ',', [&](std::string_view raw) {
      std::string_view sel = core::text::trim(raw);
      if (sel.empty() || sel.find_first_of(" :[") != std::string_view::npos) return;
      Rule rule;
      size_t dot = sel.find('.');
      std::string_view tag = sel.substr(0, dot);
      if (!tag.empty()) rule.tag = lower_ascii(tag);
      if (dot != std::string_view::npos) rule.class_ = std::string(sel.substr(dot + 1));
      // "p" scores 1, ".note" 10 and "p.note" 11.
      rule.specificity = (rule.class_ ? 10u : 0u) + (rule.tag ? 1u : 0u);
      // A block with both kinds of declarations becomes two rules, since each rule carries one
      // specificity for all its properties.
      if (!normal.all_unset()) {
        Rule r = rule;
        r.props = normal;
        append(std::move(r));
      }
      if (!important.all_unset()) {
        rule.specificity += kImportantSpecificity;
        rule.props = important;
        append(std::move(rule));
      }
    });
  });
}

std::vector<std::pair<uint32_t, StyleProps>> Stylesheet::matching_rules(
    std::string_view name, const std::vector<std::string_view>& classes) const {
  std::vector<size_t> hits(untagged_);
  if (auto it = by_tag_.find(std::string(name)); it != by_tag_.end())
    hits.insert(hits.end(), it->second.begin(), it->second.end());
  // A class named twice on one element matches its rules once.
  std::vector<std::string_view> distinct(classes);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::string_view cls : distinct) {
    auto it = by_class_.find(std::string(cls));
    if (it == by_class_.end()) continue;
    for (size_t idx : it->second)
      if (!rules_[idx].tag || *rules_[idx].tag == name) hits.push_back(idx);
  }
  // Hits were gathered index by index; sorting the positions restores the order of addition, which
  // callers need to settle equal specificities.
  std::sort(hits.begin(), hits.end());
  std::vector<std::pair<uint32_t, StyleProps>> out;
  out.reserve(hits.size());
  for (size_t idx : hits) out.emplace_back(rules_[idx].specificity, rules_[idx].props);
  return out;
}

}  // namespace dozavu::shared::html
