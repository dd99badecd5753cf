/*
 * Answers questions about styles by following their basedOn chains, on top of small readers for
 * numbers and on/off properties. `parse_opt` indexes the style elements by id; the chain queries
 * read those elements on demand and cache their answers. Heading and numbering queries share one
 * walk that stops at the first style to decide, whereas run toggles need the whole chain, because
 * each style flips what it inherits. Returning to a style already visited is an error, while a
 * parent id with no entry just ends the chain.
 */
#include "dozavu/formats/docx/styles.hpp"

#include <unordered_set>
#include <vector>

#include "core/unicode.hpp"
#include "dozavu/formats/docx/numbering.hpp"

namespace dozavu::formats::docx {

std::optional<uint64_t> read_unsigned(std::string_view text, unsigned bits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone plus sign ends here as well.
  if (text.empty()) return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For 8 bits the
  // maximum is 255.
  const uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap. With a maximum of 255 and v = 25, digit 5
    // passes since 250 / 10 is 25, but digit 6 fails since 249 / 10 is 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A missing attribute reads the same as a malformed one, so callers have one failure case to
// handle.
std::optional<uint64_t> read_unsigned(std::optional<std::string_view> text, unsigned bits) {
  if (!text) return std::nullopt;
  return read_unsigned(*text, bits);
}

}  // namespace dozavu::formats::docx

namespace dozavu::formats::docx::styles {

// An element without a value means on, and so does any value other than the four off words. Absent
// stays separate because a run must tell "not said" from "off".
OnOff on_off(const xml::Element& parent, std::string_view name) {
  const xml::Element* e = parent.find(kW, name);
  if (!e) return OnOff::Absent;
  auto v = e->attr(kW, "val");
  if (!v) return OnOff::On;
  if (*v == "0" || *v == "off" || *v == "none" || *v == "false") return OnOff::Off;
  return OnOff::On;
}

namespace {

// No value lets the style show through, while false overrides it.
std::optional<bool> as_delta(OnOff v) {
  if (v == OnOff::Absent) return std::nullopt;
  return v == OnOff::On;
}

bool strike_on(const xml::Element& rpr) {
  return on_off(rpr, "strike") == OnOff::On || on_off(rpr, "dstrike") == OnOff::On;
}

// Off and absent both give false, which leaves the inherited value alone when the caller XORs it
// in.
RunToggles own_toggles(const xml::Element& style) {
  RunToggles t;
  const xml::Element* rpr = style.find(kW, "rPr");
  if (!rpr) return t;
  t.bold = on_off(*rpr, "b") == OnOff::On;
  t.italic = on_off(*rpr, "i") == OnOff::On;
  t.strike = strike_on(*rpr);
  return t;
}

// An unreadable numId counts as none, so the walk goes on to the parent. A numId of 0 is an answer
// and stops it.
std::optional<uint64_t> own_num_id(const xml::Element& style) {
  const xml::Element* ppr = style.find(kW, "pPr");
  const xml::Element* numpr = ppr ? ppr->find(kW, "numPr") : nullptr;
  const xml::Element* num_id = numpr ? numpr->find(kW, "numId") : nullptr;
  if (!num_id) return std::nullopt;
  return read_unsigned(num_id->attr(kW, "val"), 64);
}

// The name is tried before the outline level, so "Heading 2" with an outlineLvl of 4 is level 2.
// No value sends the walk to the parent; NotHeading is a decision and ends it, so a style can opt
// out of its parent's heading level.
std::optional<HeadingDecision> own_heading(const xml::Element& style) {
  if (const xml::Element* name = style.find(kW, "name")) {
    if (auto v = name->attr(kW, "val")) {
      std::string lower(*v);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower.size() > 7 && lower.starts_with("heading ")) {
        auto rest = core::text::trim(std::string_view(lower).substr(8));
        // A rest that is not a plain number up to 255, as in "heading 2 char", falls through to
        // the outline level.
        if (auto n = read_unsigned(rest, 8))
          return HeadingDecision{HeadingDecision::Kind::Heading, static_cast<uint8_t>(*n)};
      }
      if (lower == "title") return HeadingDecision{HeadingDecision::Kind::Heading, 1};
    }
  }
  const xml::Element* ppr = style.find(kW, "pPr");
  const xml::Element* lvl = ppr ? ppr->find(kW, "outlineLvl") : nullptr;
  if (!lvl) return std::nullopt;
  auto v = read_unsigned(lvl->attr(kW, "val"), 8);
  if (!v) return std::nullopt;
  if (*v < 9) return HeadingDecision{HeadingDecision::Kind::Heading, static_cast<uint8_t>(*v + 1)};
  return HeadingDecision{HeadingDecision::Kind::NotHeading, 0};
}

}  // namespace

shared::delta::StyleDelta rpr_delta(const xml::Element& rpr) {
  shared::delta::StyleDelta d;
  d.bold = as_delta(on_off(rpr, "b"));
  d.italic = as_delta(on_off(rpr, "i"));
  OnOff s = on_off(rpr, "strike"), ds = on_off(rpr, "dstrike");
  if (s == OnOff::Absent && ds == OnOff::Absent) {
    d.strike = std::nullopt;
  } else {
    // One of the two being present is enough to decide: `strike` off with no `dstrike` gives
    // false, which overrides a struck style.
    d.strike = s == OnOff::On || ds == OnOff::On;
  }
  return d;
}

ConvertError cycle_error(std::string_view id) {
  return ConvertError::malformed("style inheritance cycle at " + core::text::debug_quoted(id));
}

// A null tree gives an empty index, which answers each query with its "nothing" value.
Styles Styles::parse_opt(const xml::Element* styles) {
  Styles s;
  if (!styles) return s;
  for (const xml::Element* st : styles->find_all(kW, "style")) {
    auto id = st->attr(kW, "styleId");
    if (!id) continue;
    Entry e{st, std::nullopt};
    // The parent is kept as an id and looked up during the walks, since it may be defined further
    // down. A repeated styleId replaces the earlier entry.
    if (const xml::Element* based = st->find(kW, "basedOn"))
      if (auto v = based->attr(kW, "val")) e.parent = std::string(*v);
    s.by_id_[std::string(*id)] = std::move(e);
  }
  const xml::Element* dd = styles->find(kW, "docDefaults");
  const xml::Element* rd = dd ? dd->find(kW, "rPrDefault") : nullptr;
  const xml::Element* rpr = rd ? rd->find(kW, "rPr") : nullptr;
  if (rpr) {
    s.doc_defaults_.bold = on_off(*rpr, "b") == OnOff::On;
    s.doc_defaults_.italic = on_off(*rpr, "i") == OnOff::On;
    s.doc_defaults_.strike = strike_on(*rpr);
  }
  return s;
}

// Early-deciding walk shared by heading levels, numbering ids and numbering levels.
template <class T, class Step, class Combine>
Result<T> Styles::walk(std::string_view start, std::unordered_map<std::string, T>& cache, T nothing, Step step,
                       Combine) const {
  // This test and the one before each move to a parent ensure that the lookup inside the loop
  // finds an entry.
  if (by_id_.find(std::string(start)) == by_id_.end()) return nothing;
  std::vector<const std::string*> path;
  std::unordered_set<std::string_view> visited;
  std::string cur(start);
  T answer = nothing;
  for (;;) {
    if (auto c = cache.find(cur); c != cache.end()) {
      answer = c->second;
      break;
    }
    auto it = by_id_.find(cur);
    // The set views the map's own keys, not `cur`, which is overwritten at each step.
    if (!visited.insert(it->first).second) return cycle_error(cur);
    path.push_back(&it->first);
    if (auto d = step(*it->second.element)) {
      answer = *d;
      break;
    }
    if (!it->second.parent || by_id_.find(*it->second.parent) == by_id_.end()) break;
    cur = *it->second.parent;
  }
  // No style below the deciding one had an answer, so all on the path share it. If C is based on B
  // and B on A, and only A has numId 5, asking for C stores 5 for all three. A cycle returns
  // earlier and stores nothing.
  for (const std::string* id : path) cache.emplace(*id, answer);
  return answer;
}

Result<RunToggles> Styles::run_toggles(std::string_view start) const {
  if (by_id_.find(std::string(start)) == by_id_.end()) return RunToggles{};
  std::vector<std::pair<const std::string*, const xml::Element*>> path;
  std::unordered_set<std::string_view> visited;
  std::string cur(start);
  RunToggles base;
  for (;;) {
    if (auto c = toggles_cache_.find(cur); c != toggles_cache_.end()) {
      base = c->second;
      break;
    }
    auto it = by_id_.find(cur);
    if (!visited.insert(it->first).second) return cycle_error(cur);
    path.emplace_back(&it->first, it->second.element);
    if (!it->second.parent || by_id_.find(*it->second.parent) == by_id_.end()) break;
    cur = *it->second.parent;
  }
  // Applied from the far end of the chain down, so each style caches its own result. A bold parent
  // gives true, and a child that is bold too flips it back to false.
  for (auto k = path.size(); k-- > 0;) {
    RunToggles own = own_toggles(*path[k].second);
    base.bold ^= own.bold;
    base.italic ^= own.italic;
    base.strike ^= own.strike;
    toggles_cache_.emplace(*path[k].first, base);
  }
  return base;
}

Result<std::optional<uint64_t>> Styles::style_num_pr(std::string_view id) const {
  using Opt = std::optional<uint64_t>;
  return walk<Opt>(
      id, num_pr_cache_, Opt{},
      [](const xml::Element& e) -> std::optional<Opt> {
        // The outer optional says whether this style decides, the inner one carries the number.
        if (auto n = own_num_id(e)) return Opt(*n);
        return std::nullopt;
      },
      0);
}

// Looks at the style itself and not its parents, so no cycle can arise and no error is returned.
std::optional<uint64_t> Styles::direct_num_id(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return own_num_id(*it->second.element);
}

Result<HeadingDecision> Styles::heading_level(std::string_view id) const {
  return walk<HeadingDecision>(id, heading_cache_, HeadingDecision{}, own_heading, 0);
}

Result<std::optional<uint8_t>> Styles::style_numbering_level(std::string_view id, const numbering::Instance& instance,
                                                             uint64_t num_id) const {
  using Opt = std::optional<uint8_t>;
  // The answer depends on the instance, so the cache is split by `num_id`. Callers must pass the
  // instance that belongs to that id, or later calls would get another list's levels.
  return walk<Opt>(
      id, level_cache_[num_id], Opt{},
      [&](const xml::Element& e) -> std::optional<Opt> {
        auto sid = e.attr(kW, "styleId");
        if (!sid) return std::nullopt;
        if (auto l = instance.style_level(*sid)) return Opt(*l);
        return std::nullopt;
      },
      0);
}

}  // namespace dozavu::formats::docx::styles
