/*
 * Reads the list definitions by list id, then the numbered references to them with their
 * overrides, and resolves both into one ListDef per reference. Counters then produces values and
 * labels while paragraphs are assembled. Running values belong to the list id, so references to
 * the same list continue one sequence. Each call to next advances the count, so it must be made
 * once per numbered paragraph, in document order.
 */
#include "dozavu/formats/doc/lists.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "dozavu/formats/doc/text.hpp"

namespace dozavu::formats::doc {

namespace lists {

// Parses one level at p and returns it with the position just behind it. Levels vary in length, so
// if one fails the position of the next is unknown.
std::optional<std::pair<LevelDef, size_t>> parse_lvl(std::string_view t, size_t p) {
  if (p > t.size() || t.size() - p < 15 || t.size() - p < 27) return std::nullopt;
  auto byte = [&](size_t off) { return static_cast<unsigned char>(t[p + off]); };
  LevelDef lvl;
  lvl.start = *read_u32(t, p);
  const unsigned nfc = byte(4);
  const unsigned flags = byte(5);
  lvl.legal = flags & 0x04;
  lvl.no_restart = flags & 0x08;
  lvl.restart_limit = byte(26);
  std::vector<size_t> placeholders;
  // Up to nine one-based positions in the label text where a level number belongs; a zero ends the
  // list.
  for (size_t k = 0; k < 9 && byte(6 + k) != 0; ++k) placeholders.push_back(byte(6 + k));
  const size_t cb_chpx = p + 24 < t.size() ? byte(24) : 0;
  const size_t cb_papx = p + 25 < t.size() ? byte(25) : 0;
  // Both property blocks lie between the fixed part and the label text: sizes 4 and 6 put the text
  // at p + 38.
  const size_t text_at = p + 28 + cb_papx + cb_chpx;
  auto cch = read_u16(t, text_at);
  if (!cch) return std::nullopt;
  switch (nfc) {
    case 1: lvl.kind = 5; break;
    case 2: lvl.kind = 4; break;
    case 3: lvl.kind = 3; break;
    case 4: lvl.kind = 2; break;
    case 23: lvl.kind = 0; break;
    case 255: lvl.kind = kNoNumber; break;
    default: lvl.kind = 1;
  }
  if (lvl.kind != 0 && lvl.kind != kNoNumber) {
    // Counting from 1 skips the length word and matches the placeholder positions. With
    // placeholders 1 and 3, the text 0, ".", 1 becomes level 0, a dot and level 1, as in "2.1".
    for (size_t k = 1; k <= *cch; ++k) {
      auto u = read_u16(t, text_at + 2 * k);
      if (!u) return std::nullopt;
      if (*u < 9 && std::find(placeholders.begin(), placeholders.end(), k) != placeholders.end()) {
        lvl.pattern.push_back(shared::numbering::LevelRef{static_cast<uint8_t>(*u)});
        continue;
      }
      if ((*u >= 0xD800 && *u <= 0xDFFF) || *u < 32 || (*u >= 127 && *u <= 159)) continue;
      std::string utf8 = core::text::to_utf8(*u);
      // Adjacent characters are joined into one literal piece.
      if (lvl.pattern.empty() || !std::holds_alternative<shared::numbering::Literal>(lvl.pattern.back()))
        lvl.pattern.push_back(shared::numbering::Literal{utf8});
      else
        std::get<shared::numbering::Literal>(lvl.pattern.back()).text += utf8;
    }
  }
  return std::make_pair(std::move(lvl), text_at + 2 + 2 * size_t(*cch));
}

std::unordered_map<uint16_t, ListDef> parse(std::string_view word, std::string_view t) {
  std::unordered_map<uint32_t, Levels> defs;
  {
    const uint64_t fc = read_u32(word, 738).value_or(0);
    const uint64_t lcb = read_u32(word, 742).value_or(0);
    if (lcb != 0 && fc + 2 <= t.size()) {
      const size_t c_lst = *read_u16(t, fc);
      bool complete = true;
      // Checks that each record's id can be read before the loop below dereferences it.
      for (size_t k = 0; k < c_lst && complete; ++k) complete = read_u32(t, fc + 2 + 28 * k).has_value();
      if (complete) {
        // The levels of all lists follow one another directly behind the records, so one position
        // runs through them all.
        size_t pos = fc + lcb;
        for (size_t k = 0; k < c_lst; ++k) {
          const size_t lstf = fc + 2 + 28 * k;
          const uint32_t lsid = *read_u32(t, lstf);
          const bool simple = lstf + 26 < t.size() && (static_cast<unsigned char>(t[lstf + 26]) & 1);
          Levels levels;
          bool ok = true;
          for (size_t l = 0; l < (simple ? 1u : 9u); ++l) {
            auto r = parse_lvl(t, pos);
            if (!r) {
              ok = false;
              break;
            }
            levels[l] = std::move(r->first);
            pos = r->second;
          }
          // Later lists cannot be located after a failure; those already read are kept.
          if (!ok) break;
          // A simple list stores one level, which is copied to the other eight so that lookups at
          // any depth work.
          if (simple) std::fill(levels.begin() + 1, levels.end(), levels[0]);
          defs[lsid] = std::move(levels);
        }
      }
    }
  }

  std::unordered_map<uint16_t, ListDef> out;
  const uint64_t fc = read_u32(word, 746).value_or(0);
  const uint64_t lcb = read_u32(word, 750).value_or(0);
  if (lcb < 4 || fc + lcb > t.size()) return out;
  const uint64_t lfo_mac = *read_u32(t, fc);
  // The last record may be cut short as long as its four-byte list id fits: two records fill 36
  // bytes, and 24 is the least accepted.
  if (lfo_mac > (lcb + 8) / 16) return out;
  size_t pos = fc + 4 + 16 * lfo_mac;
  // The bound keeps i + 1 within 16 bits, so the one-based number never wraps to 0, which means no
  // list.
  for (uint64_t i = 0; i < lfo_mac && i < 0xFFFF; ++i) {
    const size_t lfo = fc + 4 + 16 * i;
    const uint16_t ilfo = static_cast<uint16_t>(i + 1);
    ListDef def;
    const uint32_t lsid = read_u32(t, lfo).value_or(0);
    if (auto it = defs.find(lsid); it != defs.end()) {
      def.levels = it->second;
      def.list_id = lsid;
    } else {
      def.list_id = ~uint32_t(ilfo);
    }
    const size_t clfolvl = lfo + 12 < fc + lcb ? static_cast<unsigned char>(t[lfo + 12]) : 0;
    // Overrides of all references share the position pos, so even one for a level above 8 must be
    // stepped over by its full size.
    for (size_t e = 0; e < clfolvl; ++e) {
      if (pos + 4 >= t.size()) break;
      const int32_t start_at = static_cast<int32_t>(read_u32(t, pos).value_or(0));
      const unsigned flags = static_cast<unsigned char>(t[pos + 4]);
      const unsigned ilvl = flags & 0x0F;
      const bool f_start = flags & 0x10, f_format = flags & 0x20;
      if (f_format) {
        auto r = parse_lvl(t, pos + 8);
        if (!r) {
          pos += 8;
          break;
        }
        if (ilvl < 9) {
          // When the whole level is replaced, the start value comes from the new level rather than
          // from the override's own field.
          if (f_start) def.start_overrides[ilvl] = r->first.start;
          def.levels[ilvl] = std::move(r->first);
        }
        pos = r->second;
      } else {
        if (f_start && ilvl < 9) {
          def.levels[ilvl].start = static_cast<uint32_t>(start_at);
          def.start_overrides[ilvl] = static_cast<uint32_t>(start_at);
        }
        pos += 8;
      }
    }
    out[ilfo] = std::move(def);
  }
  return out;
}

}  // namespace lists

// Advances one level and returns its value and label. With all starts at 1, levels 0, 1, 1, 0, 1
// give 1, 1, 2, 2, 1, because returning to level 0 restarts level 1.
std::pair<uint64_t, std::optional<std::string>> Counters::next(uint16_t ilfo, const ListDef& def, uint8_t level) {
  const uint8_t l = std::min<uint8_t>(level, 8);
  const bool first = numbered_.insert({ilfo, l}).second;
  State& st = by_list_[def.list_id];
  const LevelDef& lvl = def.levels[l];
  uint64_t value;
  // A start override applies the first time this reference uses the level, even if the shared list
  // is already counting. After that the running value continues.
  if (first && def.start_overrides[l]) value = *def.start_overrides[l];
  else if (st.set[l]) value = st.values[l] + 1;
  else value = lvl.start;
  st.values[l] = value;
  st.set[l] = true;
  // Clears deeper levels so that they start again. A level with no_restart and a limit of 1 keeps
  // its count after an item at level 1, but restarts after one at level 0.
  if (level <= 7)
    for (size_t d = l + 1; d <= 8; ++d)
      if (!(def.levels[d].no_restart && def.levels[d].restart_limit <= l)) st.set[d] = false;
  if (lvl.kind == kNoNumber) return {value, std::nullopt};
  // A label may refer to an unnumbered level; its value is then shown in decimal.
  auto kind_of = [&](uint8_t m) {
    const uint8_t k = def.levels[m].kind;
    return k == kNoNumber ? model::list::MarkerKind::Decimal : static_cast<model::list::MarkerKind>(k);
  };
  // A level not counted since the last restart shows its start value, so a first item at level 1
  // can read "1.1" with no parent item.
  auto value_of = [&](uint8_t m) { return st.set[m] ? st.values[m] : uint64_t(def.levels[m].start); };
  shared::numbering::NumberPattern pattern{lvl.pattern, lvl.legal};
  return {value, shared::numbering::composite_label(pattern, static_cast<model::list::MarkerKind>(lvl.kind), value, 8,
                                                    kind_of, value_of)};
}

}  // namespace dozavu::formats::doc
