/*
 * Collects the named styles of an OpenDocument part and answers what formatting a name stands for.
 * Collecting stores pointers to the style elements, while list and outline styles are parsed at
 * once into ten levels. A lookup then follows parent names, folds the flags from the oldest
 * ancestor down, and caches each step. All collecting has to be finished before the first lookup,
 * because the cache is not cleared when styles are added, and the parsed parts must outlive this
 * object.
 */
#include "dozavu/formats/odf/styles.hpp"

#include <charconv>
#include <unordered_set>
#include <vector>

#include "core/unicode.hpp"

namespace dozavu::formats::odf::styles {

namespace {
namespace xml = package::xml;
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr uint64_t kMaxStart = 4'294'967'295ULL;

// The zero byte cannot occur in XML text, so family "ab" with name "c" and family "a" with name
// "bc" get different keys.
std::string key_of(std::string_view family, std::string_view name) {
  std::string k(family);
  k.push_back('\0');
  k += name;
  return k;
}

// Flags not set in d keep the value already in into, so a child style that sets only italic still
// inherits bold.
void merge(StyleDelta& into, const StyleDelta& d) {
  if (d.bold) into.bold = d.bold;
  if (d.italic) into.italic = d.italic;
  if (d.strike) into.strike = d.strike;
  if (d.code) into.code = d.code;
}
}  // namespace

// The whole string must be consumed: "+12" gives 12, while "", "+", "-1", "1.5" and a value beyond
// 64 bits give nothing.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_start(std::string_view s) {
  auto v = parse_number(s);
  if (!v) return std::nullopt;
  return std::min(*v, kMaxStart);
}

shared::numbering::NumberPattern ListLevel::pattern(size_t index) const {
  shared::numbering::NumberPattern p;
  if (!num_prefix.empty()) p.texts.emplace_back(shared::numbering::Literal{num_prefix});
  // Zero counts as one level, and the cap at index + 1 keeps the subtraction below from wrapping.
  // With index 2 and display_levels 2, count is 2 and the loop emits level 1, ".", level 2.
  const uint64_t count = display_levels == 0 ? 1 : std::min<uint64_t>(display_levels, index + 1);
  for (uint64_t i = index + 1 - count; i <= index; ++i) {
    if (i != index + 1 - count) p.texts.emplace_back(shared::numbering::Literal{"."});
    p.texts.emplace_back(shared::numbering::LevelRef{static_cast<uint8_t>(i)});
  }
  if (num_suffix && !num_suffix->empty()) p.texts.emplace_back(shared::numbering::Literal{*num_suffix});
  return p;
}

// Levels that no accepted element describes keep the defaults, a bullet starting at 1. This covers
// bullet levels too, whose elements are skipped here.
ListLevels parse_list_style(const xml::Element& style) {
  ListLevels levels{};
  for (const xml::Element* c : style.child_elems()) {
    if (!c->is(kText, "list-level-style-number") && !c->is(kText, "outline-level-style")) continue;
    auto n = parse_number(c->attr(kText, "level").value_or(""));
    // The attribute counts from 1 and the array from 0, so only 1 to 10 may pass.
    if (!n || *n < 1 || *n > kLevels) continue;
    ListLevel& l = levels[*n - 1];
    auto fmt = c->attr(kStyle, "num-format");
    using K = model::list::MarkerKind;
    // A missing format and an unknown one both number in decimal, but a present and empty one
    // means no number and becomes a bullet.
    if (!fmt || *fmt == "1") l.kind = K::Decimal;
    else if (*fmt == "a") l.kind = K::LowerAlpha;
    else if (*fmt == "A") l.kind = K::UpperAlpha;
    else if (*fmt == "i") l.kind = K::LowerRoman;
    else if (*fmt == "I") l.kind = K::UpperRoman;
    else if (fmt->empty()) l.kind = K::Bullet;
    else l.kind = K::Decimal;
    l.start = parse_start(c->attr(kText, "start-value").value_or("")).value_or(1);
    l.num_prefix = std::string(c->attr(kStyle, "num-prefix").value_or(""));
    if (auto v = c->attr(kStyle, "num-suffix")) l.num_suffix = std::string(*v);
    l.display_levels = 1;
    if (auto v = c->attr(kText, "display-levels"))
      if (auto d = parse_number(*v)) l.display_levels = *d;
  }
  return levels;
}

StyleDelta text_properties_delta(const xml::Element& style) {
  StyleDelta d;
  const xml::Element* props = style.find(kStyle, "text-properties");
  if (!props) return d;
  if (auto w = props->attr(kFo, "font-weight")) {
    // "bold" and numbers from 600 up are bold, so "700" sets the flag and "500" clears it. Other
    // words, such as "normal", clear it explicitly rather than leaving it unset.
    if (*w == "bold") d.bold = true;
    else if (auto n = parse_number(*w); n && *n <= 0xffffffffULL) d.bold = *n >= 600;
    else d.bold = false;
  }
  if (auto s = props->attr(kFo, "font-style")) d.italic = *s == "italic" || *s == "oblique";
  if (auto s = props->attr(kStyle, "text-line-through-style")) d.strike = *s != "none";
  return d;
}

void OdfStyles::collect(const xml::Element& document) {
  for (const xml::Element* root : document.child_elems()) {
    for (const xml::Element* container : root->child_elems()) {
      if (!container->is(kOffice, "automatic-styles") && !container->is(kOffice, "styles")) continue;
      for (const xml::Element* s : container->child_elems()) {
        if (s->is(kStyle, "default-style")) {
          if (auto fam = s->attr(kStyle, "family")) defaults_[std::string(*fam)] = text_properties_delta(*s);
        } else if (s->is(kStyle, "style")) {
          auto name = s->attr(kStyle, "name");
          if (!name) continue;
          const std::string_view family = s->attr(kStyle, "family").value_or("");
          Entry e{s, std::nullopt};
          // A parent is looked up within the same family as its child.
          if (auto parent = s->attr(kStyle, "parent-style-name")) e.parent = key_of(family, *parent);
          styles_[key_of(family, *name)] = std::move(e);
        } else if (s->is(kText, "list-style")) {
          if (auto name = s->attr(kStyle, "name")) list_styles_[std::string(*name)] = parse_list_style(*s);
        } else if (s->is(kText, "outline-style")) {
          outline_ = parse_list_style(*s);
        }
      }
    }
  }
}

// Resolves a style in two passes: up the parent links to build chain, then back down to merge. A
// missing name or unknown style yields just the family default.
Result<StyleDelta> OdfStyles::delta(std::string_view family, std::optional<std::string_view> name) const {
  const std::string key = key_of(family, name.value_or(""));
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  StyleDelta acc;
  if (auto it = defaults_.find(std::string(family)); it != defaults_.end()) acc = it->second;
  std::vector<std::pair<const std::string*, const Entry*>> chain;
  std::unordered_set<std::string_view> visited;
  auto it = styles_.find(key);
  while (it != styles_.end()) {
    // Without this check a style that is its own ancestor would loop forever; it is reported as
    // malformed instead.
    if (!visited.insert(it->first).second)
      return ConvertError::malformed("style inheritance cycle at " + core::text::debug_quoted(it->first));
    // A key already resolved ends the chain with its cached result.
    if (auto c = cache_.find(it->first); c != cache_.end() && !chain.empty()) {
      // The cached result already includes the family default and all older ancestors, so it
      // replaces acc rather than being merged into it.
      acc = c->second;
      break;
    }
    chain.emplace_back(&it->first, &it->second);
    if (!it->second.parent) break;
    it = styles_.find(*it->second.parent);
  }
  // Going from the oldest ancestor to the requested style lets nearer styles override, and leaves
  // every ancestor on the way cached for later lookups.
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    merge(acc, text_properties_delta(*c->second->element));
    cache_[*c->first] = acc;
  }
  return acc;
}

const ListLevels* OdfStyles::list_levels(std::string_view name) const {
  auto it = list_styles_.find(std::string(name));
  return it == list_styles_.end() ? nullptr : &it->second;
}

// An unknown list style or a depth of 10 or more gives the default level, a bullet.
ListLevel OdfStyles::list_level(std::string_view name, uint64_t depth) const {
  const ListLevels* l = list_levels(name);
  if (!l || depth >= kLevels) return {};
  return (*l)[depth];
}

}  // namespace dozavu::formats::odf::styles
