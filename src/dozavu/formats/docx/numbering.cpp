/*
 * Reads numbering definitions into instances and counts list items against them. `parse` gathers
 * the abstract definitions, follows style links to the one each instance really uses, and copies
 * its levels before applying the instance's overrides. `Counters::next` then gives each item its
 * ordinal and label, keeping state per instance id. It must be called once per item in document
 * order, because every call advances the count and may mark deeper levels for a restart.
 */
#include "dozavu/formats/docx/numbering.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/docx/styles.hpp"

namespace dozavu::formats::docx::numbering {

namespace {

constexpr std::string_view kTarget = "dozavu::formats::docx::numbering";

struct Abstract {
  std::array<LevelDef, kLevels> levels;
  std::array<std::optional<std::string>, kLevels> level_styles;
  std::optional<std::string> num_style_link;
};

// Gives nothing both when the child is missing and when it has no val attribute, so callers cannot
// tell the two apart.
std::optional<std::string> child_val(const xml::Element& e, std::string_view name) {
  const xml::Element* c = e.find(kW, name);
  if (!c) return std::nullopt;
  auto v = c->attr(kW, "val");
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The level index of an `ilvl` attribute: missing or invalid means 0; none when 9 or more.
std::optional<size_t> level_index(const xml::Element& e) {
  auto v = read_unsigned(e.attr(kW, "ilvl"), 64);
  uint64_t l = v.value_or(0);
  if (l >= kLevels) return std::nullopt;
  return static_cast<size_t>(l);
}

// Replaces the whole level and merges nothing: an override without a pStyle also clears the style
// that the abstract definition had set.
template <class Levels, class Styles>
void apply_lvl(const xml::Element& lvl, size_t index, Levels& levels, Styles& styles) {
  levels[index] = parse_level(lvl);
  styles[index] = child_val(lvl, "pStyle");
}

}  // namespace

// Negative starts become 0 and large ones are capped: "-5" gives 0, "+7" gives 7 and "3000000000"
// gives 2147483647. Text outside the signed 64-bit range gives no value, so the caller keeps the
// start it had.
std::optional<uint64_t> parse_start(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto v = read_unsigned(text, 64);
  // One sign has been stripped already, so a further plus, as in "++5", is refused.
  if (!v || text.starts_with('+')) return std::nullopt;
  // Signed 64-bit range: magnitude up to 2^63 for negatives, 2^63-1 for positives.
  if (negative) {
    if (*v > (uint64_t{1} << 63)) return std::nullopt;
    return 0;
  }
  if (*v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return std::min<uint64_t>(*v, 2147483647);
}

LevelDef parse_level(const xml::Element& lvl) {
  LevelDef d;
  auto fmt = child_val(lvl, "numFmt");
  if (!fmt) {
    d.kind = MarkerKind::Bullet;
  } else if (*fmt == "none") {
    // No kind differs from a missing numFmt, which counts as a bullet. Counters later treat a
    // level without a kind as decimal.
    d.kind = std::nullopt;
  } else if (*fmt == "bullet") {
    d.kind = MarkerKind::Bullet;
  } else if (*fmt == "lowerLetter") {
    d.kind = MarkerKind::LowerAlpha;
  } else if (*fmt == "upperLetter") {
    d.kind = MarkerKind::UpperAlpha;
  } else if (*fmt == "lowerRoman") {
    d.kind = MarkerKind::LowerRoman;
  } else if (*fmt == "upperRoman") {
    d.kind = MarkerKind::UpperRoman;
  } else {
    // Formats not listed above still count, shown as decimal numbers.
    d.kind = MarkerKind::Decimal;
  }
  d.start = 1;
  if (auto s = child_val(lvl, "start"))
    if (auto n = parse_start(*s)) d.start = *n;
  // An unset restart and a restart of 0 mean different things in `Counters::next`, so an
  // unreadable value leaves it unset.
  if (auto r = child_val(lvl, "lvlRestart"))
    if (auto n = read_unsigned(std::string_view(*r), 32)) d.restart = static_cast<uint32_t>(*n);
  if (d.kind && *d.kind != MarkerKind::Bullet)
    if (auto t = child_val(lvl, "lvlText")) d.pattern.texts = shared::numbering::parse_percent_pattern(*t);
  d.pattern.legal = styles::on_off(lvl, "isLgl") == styles::OnOff::On;
  return d;
}

// If several levels name the same style, the lowest level wins.
std::optional<uint8_t> Instance::style_level(std::string_view style_id) const {
  for (size_t k = 0; k < kLevels; ++k)
    if (level_styles[k] && *level_styles[k] == style_id) return static_cast<uint8_t>(k);
  return std::nullopt;
}

Result<Instances> parse(const xml::Element& numbering, const StyleLookup& style_num_id) {
  std::unordered_map<std::string, Abstract> abstracts;
  for (const xml::Element* an : numbering.find_all(kW, "abstractNum")) {
    auto id = an->attr(kW, "abstractNumId");
    if (!id) continue;
    Abstract a;
    for (const xml::Element* lvl : an->find_all(kW, "lvl")) {
      auto index = level_index(*lvl);
      if (!index) continue;
      apply_lvl(*lvl, *index, a.levels, a.level_styles);
    }
    a.num_style_link = child_val(*an, "numStyleLink");
    // A repeated id replaces the earlier definition.
    abstracts[std::string(*id)] = std::move(a);
  }

  struct Num {
    std::string abstract_id;
    const xml::Element* element;
  };
  std::unordered_map<uint64_t, Num> nums;
  for (const xml::Element* num : numbering.find_all(kW, "num")) {
    auto id = read_unsigned(num->attr(kW, "numId"), 64);
    auto abs = child_val(*num, "abstractNumId");
    if (!id || !abs) continue;
    nums[*id] = Num{std::move(*abs), num};
  }
  Instances out;
  if (nums.empty()) return out;

  // The definition an abstract id resolves to through numStyleLink, worked out once per id:
  // null when a definition on the way is missing.
  std::unordered_map<std::string, const Abstract*> resolved;
  // Follows abstract to style to instance to abstract until a definition has no link. If abstract
  // 1 links to a style using instance 7, and that instance uses abstract 3, the answer for 1 is 3.
  // Each id on the way is stored with the same answer, so shared chains are walked once.
  auto resolve = [&](const std::string& start) -> Result<const Abstract*> {
    std::vector<std::string> path;
    std::unordered_set<std::string> visited;
    std::string current = start;
    const Abstract* answer = nullptr;
    for (;;) {
      if (auto r = resolved.find(current); r != resolved.end()) {
        answer = r->second;
        break;
      }
      // Without this check, definitions that link back to each other would loop forever.
      if (!visited.insert(current).second)
        return ConvertError::malformed("numbering indirection cycle at abstract " + core::text::debug_quoted(current));
      path.push_back(current);
      auto def = abstracts.find(current);
      if (def == abstracts.end()) break;
      answer = &def->second;
      // When a link cannot be followed, because the style has no instance or the instance is
      // unknown, the definition reached so far is the answer.
      if (!def->second.num_style_link) break;
      auto linked = style_num_id(*def->second.num_style_link);
      if (!linked) break;
      auto n = nums.find(*linked);
      if (n == nums.end()) break;
      current = n->second.abstract_id;
      // Cleared before moving on, so a missing next abstract yields null and not the definition
      // just left.
      answer = nullptr;
    }
    for (auto& p : path) resolved.emplace(p, answer);
    return answer;
  };

  for (auto& [num_id, num] : nums) {
    auto def = resolve(num.abstract_id);
    if (!def) return std::move(def).error();
    if (!*def) {
      core::log::warn(kTarget, "numbering instance " + std::to_string(num_id) + " references unknown abstract " +
                                   core::text::debug_quoted(num.abstract_id));
      continue;
    }
    Instance inst;
    // Levels are copied, so overrides change this instance and not others built on the same
    // abstract.
    inst.levels = (*def)->levels;
    inst.level_styles = (*def)->level_styles;
    for (const xml::Element* ov : num.element->find_all(kW, "lvlOverride")) {
      auto index = level_index(*ov);
      if (!index) continue;
      if (const xml::Element* lvl = ov->find(kW, "lvl")) apply_lvl(*lvl, *index, inst.levels, inst.level_styles);
      // Applied after the level override, so it wins: a level starting at 3 with a start override
      // of 5 starts at 5.
      if (auto so = child_val(*ov, "startOverride"))
        if (auto n = parse_start(*so)) inst.levels[*index].start = *n;
    }
    out.emplace(num_id, std::move(inst));
  }
  return out;
}

Next Counters::next(uint64_t num_id, uint8_t level, const Instance& instance) {
  InstanceState& st = states_[num_id];
  const size_t L = std::min<size_t>(level, kLevels - 1);
  if (st.started[L] && !st.restart_pending[L]) {
    // Stays at the maximum instead of wrapping round to 0.
    if (st.counts[L] != UINT64_MAX) ++st.counts[L];
  } else {
    st.counts[L] = instance.levels[L].start;
    st.started[L] = true;
    st.restart_pending[L] = false;
  }
  for (size_t j = L + 1; j < kLevels; ++j) {
    const auto& r = instance.levels[j].restart;
    // Without a restart value, an item at a shallower level restarts level j; with 0 none does.
    // Otherwise only levels below the value do: for level 2 with restart 1, an item at level 0
    // restarts it but one at level 1 does not.
    if (!r || (*r != 0 && L < *r)) st.restart_pending[j] = true;
  }
  Next out;
  out.ordinal = st.counts[L];
  const LevelDef& def = instance.levels[L];
  MarkerKind kind = def.kind.value_or(MarkerKind::Decimal);
  out.label = shared::numbering::composite_label(
      def.pattern, kind, out.ordinal, static_cast<uint8_t>(kLevels - 1),
      [&](uint8_t k) { return instance.levels[k].kind.value_or(MarkerKind::Decimal); },
      [&](uint8_t k) -> uint64_t {
        // A level not yet used, or waiting to restart, shows its start value. An item at level 2
        // straight after one at level 0 thus takes level 1's start for its label, and level 1
        // itself is not advanced.
        if (!st.started[k] || st.restart_pending[k]) return instance.levels[k].start;
        return st.counts[k];
      });
  return out;
}

}  // namespace dozavu::formats::docx::numbering
