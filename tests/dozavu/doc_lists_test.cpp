// Binary Word list tables laid out by hand: level definitions, overrides and the counters that
// number paragraphs across the overrides of one list.
#include <gtest/gtest.h>

#include "dozavu/formats/doc/lists.hpp"

using namespace dozavu::formats::doc;
namespace num = dozavu::shared::numbering;

namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }

// One LVL: start, nfc, flags, placeholder positions, number text units, restart limit.
std::string lvl(uint32_t start, uint8_t nfc, std::vector<uint16_t> text = {0, '.'}, std::vector<uint8_t> places = {1},
                uint8_t flags = 0, uint8_t restart_lim = 0) {
  std::string s = le32(start) + std::string(1, static_cast<char>(nfc)) + std::string(1, static_cast<char>(flags));
  std::string nums(9, '\0');
  for (size_t k = 0; k < places.size(); ++k) nums[k] = static_cast<char>(places[k]);
  s += nums + std::string(1, '\0') + std::string(8, '\0');  // ixchFollow, dxaIndentSav, unused
  s += std::string(1, '\0') + std::string(1, '\0') + std::string(1, static_cast<char>(restart_lim)) + std::string(1, '\0');
  s += le16(static_cast<uint16_t>(text.size()));
  for (uint16_t u : text) s += le16(u);
  return s;
}

struct Lst {
  uint32_t lsid;
  bool simple;
  std::vector<std::string> lvls;
};
struct Lfo {
  uint32_t lsid;
  std::vector<std::string> entries;  // LFOLVLs (with their LVLs)
};

std::string lfolvl(int32_t start, uint8_t ilvl, bool f_start, const std::string& with_lvl = "") {
  return le32(static_cast<uint32_t>(start)) +
         std::string(1, static_cast<char>(ilvl | (f_start ? 0x10 : 0) | (with_lvl.empty() ? 0 : 0x20))) +
         std::string(3, '\0') + with_lvl;
}

std::unordered_map<uint16_t, ListDef> parse(const std::vector<Lst>& lsts, const std::vector<Lfo>& lfos,
                                            int64_t lfo_mac = -1, int64_t lcb_lfo = -1) {
  std::string t = "pad!";
  const size_t fc_lst = t.size();
  std::string plf = le16(static_cast<uint16_t>(lsts.size()));
  for (const auto& l : lsts) {
    std::string lstf = le32(l.lsid) + std::string(22, '\0') + std::string(1, l.simple ? '\x01' : '\0') + std::string(1, '\0');
    plf += lstf;
  }
  t += plf;
  for (const auto& l : lsts)
    for (const auto& v : l.lvls) t += v;
  const size_t fc_lfo = t.size();
  std::string lfo = le32(static_cast<uint32_t>(lfo_mac < 0 ? lfos.size() : lfo_mac));
  for (const auto& f : lfos)
    lfo += le32(f.lsid) + std::string(8, '\0') + std::string(1, static_cast<char>(f.entries.size())) + std::string(3, '\0');
  const size_t lcb = lcb_lfo < 0 ? lfo.size() : static_cast<size_t>(lcb_lfo);
  for (const auto& f : lfos)
    for (const auto& e : f.entries) lfo += e;
  t += lfo;
  std::string word(800, '\0');
  word.replace(738, 16, le32(static_cast<uint32_t>(fc_lst)) + le32(static_cast<uint32_t>(plf.size())) +
                            le32(static_cast<uint32_t>(fc_lfo)) + le32(static_cast<uint32_t>(lcb)));
  return lists::parse(word, t);
}

std::vector<std::string> nine(const std::string& l) { return std::vector<std::string>(9, l); }

std::string numbers(Counters& c, const std::unordered_map<uint16_t, ListDef>& defs,
                    std::vector<std::pair<uint16_t, uint8_t>> paras) {
  std::string out;
  for (auto [ilfo, level] : paras) {
    auto [value, label] = c.next(ilfo, defs.at(ilfo), level);
    out += (out.empty() ? "" : " ") + std::to_string(value) + (label ? "[" + *label + "]" : "");
  }
  return out;
}

}  // namespace

TEST(DocLists, DefinitionsAndOverrides) {
  auto defs = parse({{7, true, {lvl(3, 4, {0, ')'})}}, {8, false, nine(lvl(1, 23))}},
                    {{7, {}}, {8, {}}, {99, {}}});
  ASSERT_EQ(defs.size(), 3u);
  for (const auto& l : defs.at(1).levels) {
    EXPECT_EQ(l.start, 3u);
    EXPECT_EQ(l.kind, 2);  // lower-case letter
  }
  EXPECT_EQ(defs.at(2).levels[4].kind, 0);
  EXPECT_TRUE(defs.at(2).levels[4].pattern.empty());
  EXPECT_EQ(defs.at(3).list_id, ~uint32_t(3));  // no definition: bullets under the complement of its ilfo

  // The number text: a tab outside the placeholder positions is dropped.
  auto r = lists::parse_lvl(lvl(1, 0, {'\t', 0, '.'}, {2}), 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.pattern.size(), 2u);
  EXPECT_EQ(std::get<num::LevelRef>(r->first.pattern[0]).level, 0);
  EXPECT_EQ(std::get<num::Literal>(r->first.pattern[1]).text, ".");
  EXPECT_FALSE(lists::parse_lvl(lvl(1, 0).substr(0, 26), 0));

  // lfoMac 3 with lcbPlfLfo 36: only two entries fit, so no override is read.
  EXPECT_TRUE(parse({{7, true, {lvl(1, 0)}}}, {{7, {}}, {7, {}}, {7, {}}}, 3, 36).empty());
  // A cut-off LSTF array drops every definition; a broken LVL drops that list and later ones.
  auto broken = parse({{7, true, {lvl(1, 0)}}, {8, false, {lvl(1, 0)}}}, {{7, {}}, {8, {}}});
  EXPECT_EQ(broken.at(1).list_id, 7u);
  EXPECT_EQ(broken.at(2).list_id, ~uint32_t(2));
}

TEST(DocLists, CountersAcrossOverridesAndLevels) {
  // Level 0 decimal "n.", level 1 "n.m." from both counters.
  std::vector<std::string> levels = {lvl(1, 0, {0, '.'}, {1}), lvl(1, 0, {0, '.', 1, '.'}, {1, 3})};
  for (int k = 2; k < 9; ++k) levels.push_back(lvl(1, 0));
  auto defs = parse({{7, false, levels}}, {{7, {}}, {7, {}}, {7, {lfolvl(5, 0, true)}}});
  Counters c;
  EXPECT_EQ(numbers(c, defs, {{1, 0}, {1, 1}, {1, 1}, {2, 0}, {2, 1}}), "1 1[1.1.] 2[1.2.] 2 1[2.1.]");
  // The start override applies the first time its ilfo numbers level 0, then the list continues.
  EXPECT_EQ(numbers(c, defs, {{3, 0}, {3, 0}, {1, 0}}), "5 6 7");

  // fNoRestart with limit 0 on level 1: numbering level 0 no longer restarts it.
  std::vector<std::string> keep = {lvl(1, 0), lvl(1, 0, {1, '.'}, {1}, 0x08, 0)};
  for (int k = 2; k < 9; ++k) keep.push_back(lvl(1, 0));
  auto kept = parse({{9, false, keep}}, {{9, {}}});
  Counters c2;
  EXPECT_EQ(numbers(c2, kept, {{1, 1}, {1, 0}, {1, 1}}), "1 1 2");

  // Legal level 1 writes an upper-roman level 0 in decimal; nfc 255 has no label at all.
  std::vector<std::string> legal = {lvl(1, 1, {0, '.'}, {1}), lvl(1, 0, {0, '.', 1}, {1, 3}, 0x04), lvl(4, 255)};
  for (int k = 3; k < 9; ++k) legal.push_back(lvl(1, 0));
  auto lg = parse({{11, false, legal}}, {{11, {}}});
  Counters c3;
  EXPECT_EQ(numbers(c3, lg, {{1, 0}, {1, 1}, {1, 2}}), "1 1[1.1] 4");  // "I." is the marker itself: no label
}
