// Binary Word property runs: the SPRM walk, character and paragraph SPRMs, table definitions,
// and formatted disk pages laid out by hand in a WordDocument stream.
#include <gtest/gtest.h>

#include "dozavu/formats/doc/fkp.hpp"
#include "dozavu/formats/doc/sprm.hpp"

using namespace dozavu::formats::doc;

namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }
std::string sprm1(uint16_t code, uint8_t v) { return le16(code) + std::string(1, static_cast<char>(v)); }

// sprmTDefTable with the given edges and tcgrf per cell.
std::string def_table(std::vector<int16_t> edges, std::vector<uint16_t> tcgrfs, size_t cut = 0) {
  std::string op = std::string(1, static_cast<char>(tcgrfs.size()));
  for (int16_t e : edges) op += le16(static_cast<uint16_t>(e));
  for (uint16_t t : tcgrfs) op += le16(t) + std::string(18, '\0');
  if (cut) op.resize(op.size() - cut);
  return le16(0xD608) + le16(static_cast<uint16_t>(op.size() + 1)) + op;
}

PapDelta pap(const std::string& grpprl, const std::string& data = "") {
  PapDelta d;
  sprm::apply_pap_sprms(grpprl, data, d);
  return d;
}

}  // namespace

TEST(DocSprm, CharacterFlags) {
  const CharFlags none{0, 0, 0, 0}, bold_style{1, 0, 0, 0};
  struct C { std::string grpprl; CharFlags style, want; };
  std::vector<C> cases = {
      {sprm1(0x0835, 1) + sprm1(0x0836, 1), none, {1, 1, 0, 0}},
      {sprm1(0x0835, 0x81), bold_style, {0, 0, 0, 0}},
      {sprm1(0x0835, 0x80), bold_style, {1, 0, 0, 0}},
      {sprm1(0x0837, 1) + sprm1(0x0836, 7), none, {0, 0, 1, 0}},        // other operand values change nothing
      {"\x35", none, {0, 0, 0, 0}},                                     // one byte: nothing
      {sprm1(0x0835, 1) + le16(0x6646) + "ab", none, {1, 0, 0, 0}},     // cut operand ends the walk
      {le16(0xCA71) + "\x02" "xy" + sprm1(0x0836, 1), none, {0, 1, 0, 0}},  // variable operand skipped by size
  };
  for (const auto& c : cases) EXPECT_EQ(sprm::apply_chpx(c.grpprl, {0, 0, 0, 0}, c.style), c.want);
}

TEST(DocSprm, ParagraphDeltasAndMerge) {
  PapDelta d = pap(sprm1(0x2416, 1) + sprm1(0x2417, 0) + sprm1(0x260A, 2) + le16(0x460B) + le16(0xFFFF) +
                   le16(0x6649) + le32(1) + le16(0x664A) + le32(0x7FFFFFFF) + sprm1(0x2640, 1));
  EXPECT_EQ(d.in_table, 1);
  EXPECT_EQ(d.row_end, 0);
  EXPECT_EQ(d.ilvl, 2);
  EXPECT_EQ(d.ilfo, -1);
  EXPECT_EQ(d.itap, 0x7FFFFFFF);  // saturates
  EXPECT_EQ(d.outline, 1);
  EXPECT_EQ(d.outline_level, 2);

  PapDelta merged = PapDelta::merge(pap(sprm1(0x2640, 1)), pap(sprm1(0x2640, 9)));
  EXPECT_EQ(merged.outline, 0);
  merged = PapDelta::merge(d, PapDelta{});
  EXPECT_EQ(merged.ilfo, -1);
  EXPECT_EQ(merged.in_table, 1);

  // A huge PAPX in the Data stream applies; one pointing past it, or nested, does nothing.
  std::string inner = sprm1(0x260A, 4);
  std::string data = "pad" + le16(static_cast<uint16_t>(inner.size())) + inner;
  EXPECT_EQ(pap(le16(0x6646) + le32(3), data).ilvl, 4);
  EXPECT_FALSE(pap(le16(0x6646) + le32(100), data).ilvl);
  std::string nested = le16(0x6646) + le32(3);
  std::string data2 = "pad" + le16(static_cast<uint16_t>(nested.size())) + nested;
  EXPECT_FALSE(pap(le16(0x6646) + le32(3), data2).ilvl);
}

TEST(DocSprm, TableDefinitions) {
  // Header before the definition survives it; horzMerge 3 counts as merged like 2.
  PapDelta d = pap(sprm1(0x3404, 1) + def_table({0, 100, 200, 300}, {1, 3, 0x60 | 2}));
  ASSERT_TRUE(d.table);
  EXPECT_TRUE(d.table->header);
  EXPECT_EQ(d.table->edges, (std::vector<int16_t>{0, 100, 200, 300}));
  EXPECT_EQ(d.table->cells, (std::vector<TapCell>{{true, false, false, false}, {false, true, false, false},
                                                  {false, true, true, false}}));
  // Vertical merge of cell 1; before any definition it does nothing.
  PapDelta v = pap(def_table({0, 10, 20}, {0, 0}) + le16(0xD62B) + std::string("\x02\x01\x01", 3));
  EXPECT_TRUE(v.table->cells[1].merged_above);
  EXPECT_FALSE(pap(le16(0xD62B) + std::string("\x02\x01\x01", 3)).table);

  EXPECT_FALSE(pap(def_table(std::vector<int16_t>(65, 0), std::vector<uint16_t>(64, 0))).table);  // itcMac 64
  PapDelta zero = pap(def_table({5}, {}));
  ASSERT_TRUE(zero.table);
  EXPECT_EQ(zero.table->edges.size(), 1u);
  EXPECT_TRUE(zero.table->cells.empty());
  // A cut-off TC80 leaves its cell's flags false.
  PapDelta cut = pap(def_table({0, 1, 2}, {1, 1}, 19));
  ASSERT_TRUE(cut.table);
  EXPECT_EQ(cut.table->cells[1], TapCell{});
  EXPECT_TRUE(cut.table->cells[0].first_horizontal);
}

namespace {

// A 512-byte FKP page of runs [starts[j], starts[j+1]) whose BX bytes point at the given entries.
std::string page(FkpKind kind, std::vector<uint32_t> fcs, std::vector<std::string> props, size_t crun_override = 0) {
  std::string p(512, '\0');
  const size_t crun = props.size();
  for (size_t k = 0; k < fcs.size(); ++k) p.replace(4 * k, 4, le32(fcs[k]));
  const size_t bx_size = kind == FkpKind::Character ? 1 : 13;
  size_t at = 510;
  for (size_t j = 0; j < crun; ++j) {
    if (props[j].empty()) continue;
    at -= props[j].size();
    at &= ~size_t(1);
    p.replace(at, props[j].size(), props[j]);
    p[4 * (crun + 1) + j * bx_size] = static_cast<char>(at / 2);
  }
  p[511] = static_cast<char>(crun_override ? crun_override : crun);
  return p;
}

}  // namespace

TEST(DocFkp, PagesRunsAndLookup) {
  // Character page: run 0 bold, run 1 without properties. Paragraph page: istd 3 with a list level,
  // then a PAPX with cb 1 (no properties).
  std::string chp = page(FkpKind::Character, {1024, 1030, 1040}, {"\x03" + sprm1(0x0835, 1), ""});
  std::string papx = "\x03" + le16(3) + sprm1(0x260A, 1) + std::string(1, '\0');  // cb 3: 5 bytes
  std::string pap = page(FkpKind::Paragraph, {1024, 1035, 1040}, {papx, std::string("\x01", 1)});
  std::string word(2 * 512, '\0');
  word += chp + pap;  // pages 2 and 3
  // PlcBte for characters names page 2 twice and one page past the stream; for paragraphs page 3.
  std::string table = le32(1024) + le32(1040) + le32(1040) + le32(1040) + le32(2) + le32(2) + le32(99);
  size_t pap_at = table.size();
  table += le32(1024) + le32(1040) + le32(3);
  word.replace(250, 8, le32(0) + le32(28));
  word.replace(258, 8, le32(static_cast<uint32_t>(pap_at)) + le32(12));

  auto chars = parse_fkps(word, kFibPlcfBteChpx, FkpKind::Character, table, "");
  ASSERT_EQ(chars.size(), 2u);  // the repeated page is read once, the missing one skipped
  EXPECT_EQ(sprm::apply_chpx(find_run(chars, 1029)->grpprl, {0, 0, 0, 0}, {0, 0, 0, 0}), (CharFlags{1, 0, 0, 0}));
  EXPECT_TRUE(find_run(chars, 1030)->grpprl.empty());
  EXPECT_EQ(find_run(chars, 1023), nullptr);
  EXPECT_EQ(find_run(chars, 1040), nullptr);

  auto paras = parse_fkps(word, kFibPlcfBtePapx, FkpKind::Paragraph, table, "");
  ASSERT_EQ(paras.size(), 2u);
  EXPECT_EQ(paras[0].istd, 3);
  EXPECT_EQ(paras[0].pap.ilvl, 1);
  EXPECT_EQ(paras[1].istd, 0);
  EXPECT_FALSE(paras[1].pap.ilvl);

  // A crun whose BX bytes pass offset 511 loses those runs only.
  std::string big = page(FkpKind::Paragraph, {0, 1}, {papx}, 40);
  std::string word2 = std::string(512, '\0') + big;
  word2.replace(258, 8, le32(0) + le32(12));
  auto some = parse_fkps(word2, kFibPlcfBtePapx, FkpKind::Paragraph, le32(0) + le32(1) + le32(1), "");
  EXPECT_EQ(some.size(), 27u);  // BX at 4·41 + 13·j stays within offset 511 for j ≤ 26
}
