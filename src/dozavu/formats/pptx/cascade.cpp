/*
 * Reads bullet, numbering and emphasis settings from DrawingML list styles and lays them over one
 * another by precedence. paragraph_props turns one properties element into a TextProps,
 * parse_level_styles does so for nine levels, and collect_placeholders gathers such sets from the
 * placeholder shapes of a layout or master. Placeholders then finds the set a shape inherits from,
 * and TextProps::merge puts a stronger layer over a weaker one. A setting missing from the XML
 * stays Inherit or unset, which lets the weaker layer show through.
 */
#include "dozavu/formats/pptx/cascade.hpp"

#include <algorithm>
#include <charconv>

namespace dozavu::formats::pptx::cascade {

namespace {
namespace xml = package::xml;
using model::list::MarkerKind;

// Keeps a missing attribute apart from an explicit off, so that a value of "0" can cancel
// inherited emphasis while no attribute leaves it alone.
std::optional<bool> on_off(const xml::Element& e, std::string_view name) {
  auto v = e.attr(kA, name);
  if (!v) return std::nullopt;
  return *v == "true" || *v == "on" || *v == "1";
}

// Missing, malformed, negative or overflowing values give 1 and the rest are clamped: "+7" gives
// 7, "0" gives 1 and "40000" gives 32767.
int64_t start_at(std::optional<std::string_view> v) {
  if (!v) return 1;
  std::string_view s = *v;
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 1;
  if (negative) return 1;
  return std::clamp<int64_t>(n, 1, 32767);
}
}  // namespace

bool is_title_type(std::string_view type) { return type == "title" || type == "ctrTitle"; }

std::optional<std::string> wrap_label(NumWrap wrap, MarkerKind marker, uint64_t n) {
  switch (wrap) {
    case NumWrap::Period: return std::nullopt;
    case NumWrap::ParenR: return model::list::ordinal(marker, n) + ")";
    case NumWrap::ParenBoth: return "(" + model::list::ordinal(marker, n) + ")";
    case NumWrap::Plain: return model::list::ordinal(marker, n);
  }
  return std::nullopt;
}

TextProps TextProps::merge(const TextProps& base, const TextProps& over) {
  // Marker, wrap and start_at mean something only together with their bullet kind, so all come
  // from one side. The delta copied along with them is then reset to the base, since its flags are
  // merged one by one.
  TextProps out = over.bullet != BulletKind::Inherit ? over : base;
  out.delta = base.delta;
  if (over.delta.bold) out.delta.bold = over.delta.bold;
  if (over.delta.italic) out.delta.italic = over.delta.italic;
  if (over.delta.strike) out.delta.strike = over.delta.strike;
  if (over.delta.code) out.delta.code = over.delta.code;
  return out;
}

shared::delta::StyleDelta rpr_delta(const xml::Element& rpr) {
  shared::delta::StyleDelta d;
  d.bold = on_off(rpr, "b");
  d.italic = on_off(rpr, "i");
  // Any strike value sets the flag, so "noStrike" turns inherited strike off.
  if (auto s = rpr.attr(kA, "strike")) d.strike = *s == "sngStrike" || *s == "dblStrike";
  return d;
}

TextProps paragraph_props(const xml::Element& ppr) {
  TextProps t;
  // With none of the three elements the bullet stays Inherit, and merge keeps the weaker layer's
  // bullet.
  if (ppr.find(kA, "buNone")) {
    t.bullet = BulletKind::NoBullet;
  } else if (const xml::Element* num = ppr.find(kA, "buAutoNum")) {
    t.bullet = BulletKind::AutoNum;
    const std::string_view type = num->attr(kA, "type").value_or("");
    // The prefix of the type picks the marker and its suffix the punctuation: "romanUcParenBoth"
    // gives UpperRoman and ParenBoth, while "arabicPeriod" or a missing type gives Decimal and
    // Period.
    t.marker = type.starts_with("alphaLc")   ? MarkerKind::LowerAlpha
               : type.starts_with("alphaUc") ? MarkerKind::UpperAlpha
               : type.starts_with("romanLc") ? MarkerKind::LowerRoman
               : type.starts_with("romanUc") ? MarkerKind::UpperRoman
                                             : MarkerKind::Decimal;
    t.wrap = type.ends_with("ParenBoth") ? NumWrap::ParenBoth
             : type.ends_with("ParenR")  ? NumWrap::ParenR
             : type.ends_with("Plain")   ? NumWrap::Plain
                                         : NumWrap::Period;
    t.start_at = start_at(num->attr(kA, "startAt"));
  } else if (ppr.find(kA, "buChar")) {
    t.bullet = BulletKind::Char;
  }
  if (const xml::Element* def = ppr.find(kA, "defRPr")) t.delta = rpr_delta(*def);
  return t;
}

// lvl1pPr lands at index 0 and lvl9pPr at index 8. A null list or a missing level leaves default
// entries, which change nothing when merged over another layer.
LevelStyles parse_level_styles(const xml::Element* list_style) {
  LevelStyles levels{};
  if (!list_style) return levels;
  for (int n = 1; n <= 9; ++n)
    if (const xml::Element* l = list_style->find(kA, "lvl" + std::to_string(n) + "pPr")) levels[n - 1] = paragraph_props(*l);
  return levels;
}

std::vector<Placeholder> collect_placeholders(const xml::Element& sp_tree) {
  std::vector<Placeholder> out;
  for (const xml::Element* sp : sp_tree.descendants(kP, "sp")) {
    const xml::Element* ph = sp->first_descendant(kP, "ph");
    if (!ph) continue;
    Placeholder p;
    p.ph_type = std::string(ph->attr(kP, "type").value_or("body"));
    if (auto idx = ph->attr(kP, "idx")) p.idx = std::string(*idx);
    // A placeholder without a text body or list style is still kept, with empty levels, so that it
    // can be matched.
    const xml::Element* body = sp->find(kP, "txBody");
    p.levels = parse_level_styles(body ? body->find(kA, "lstStyle") : nullptr);
    out.push_back(std::move(p));
  }
  return out;
}

// The maps hold positions in `all_`, not pointers, so they stay valid when the object is copied or
// moved.
Placeholders::Placeholders(std::vector<Placeholder> all) : all_(std::move(all)) {
  for (size_t i = 0; i < all_.size(); ++i) {
    const Placeholder& p = all_[i];
    if (p.idx) by_idx_.try_emplace(*p.idx, i);
    by_type_.try_emplace(p.ph_type, i);
    if (is_title_type(p.ph_type)) {
      if (!first_title_) first_title_ = i;
    } else if (!first_other_) {
      first_other_ = i;
    }
  }
}

// The result points into `all_` and must not outlive this object. An unknown idx is not final:
// "body" with an idx of "7" that is not indexed goes on to the first "body". A title type without
// any title gives null and never falls back to a body placeholder.
const Placeholder* Placeholders::match(std::string_view type, const std::optional<std::string>& idx) const {
  if (idx)
    if (auto it = by_idx_.find(*idx); it != by_idx_.end()) return &all_[it->second];
  if (is_title_type(type)) return first_title_ ? &all_[*first_title_] : nullptr;
  if (auto it = by_type_.find(std::string(type)); it != by_type_.end()) return &all_[it->second];
  return first_other_ ? &all_[*first_other_] : nullptr;
}

}  // namespace dozavu::formats::pptx::cascade
