// The binary Word style sheet laid out by hand: base chains, heading levels, cycles, and the
// effective character and paragraph properties from style, runs and piece grpprls.
#include <gtest/gtest.h>

#include "dozavu/formats/doc/stsh.hpp"
#include "log_capture.hpp"

using namespace dozavu::formats::doc;
using DocRun = dozavu::formats::doc::Run;

namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }
std::string sprm1(uint16_t code, uint8_t v) { return le16(code) + std::string(1, static_cast<char>(v)); }

// One STD with a 10-byte base, a two-letter name and the given UPXs.
std::string std_entry(uint16_t sti, unsigned stk, uint16_t base, std::vector<std::string> upxs) {
  std::string s = le16(sti) + le16(static_cast<uint16_t>(stk | (base << 4))) + le16(static_cast<uint16_t>(upxs.size())) +
                  std::string(4, '\0');
  s += le16(2) + le16('S') + le16('x') + le16(0);
  for (const auto& u : upxs) {
    if (s.size() & 1) s += '\0';
    s += le16(static_cast<uint16_t>(u.size())) + u;
  }
  return s;
}
std::string para_style(uint16_t sti, uint16_t base, const std::string& pap = "", const std::string& chp = "") {
  return std_entry(sti, 1, base, {le16(0) + pap, chp});
}
std::string char_style(uint16_t sti, uint16_t base, const std::string& chp) { return std_entry(sti, 2, base, {chp}); }

// A WordDocument FIB and a table stream holding an STSH of the given slots ("" = empty slot).
std::pair<std::string, std::string> stylesheet(const std::vector<std::string>& slots, uint16_t base_in_file = 10) {
  std::string sh = le16(4) + le16(static_cast<uint16_t>(slots.size())) + le16(base_in_file);
  for (const auto& s : slots) sh += le16(static_cast<uint16_t>(s.size())) + s;
  std::string word(200, '\0');
  word.replace(162, 8, le32(0) + le32(static_cast<uint32_t>(sh.size())));
  return {word, sh};
}

stsh::Stylesheet parse(const std::vector<std::string>& slots, uint16_t base_in_file = 10) {
  auto [word, table] = stylesheet(slots, base_in_file);
  return stsh::parse(word, table);
}

}  // namespace

TEST(DocStyles, ChainsHeadingsAndCycles) {
  LogCapture logs;
  auto sheet = parse(
      {
          para_style(0, 4095),                                      // 0 Normal
          para_style(3, 0),                                         // 1 Heading 3
          para_style(4094, 1),                                      // 2 based on Heading 3
          para_style(4094, 3, "", sprm1(0x0836, 1)),                // 3 based on itself
          para_style(4094, 5),                                      // 4 ⇄ 5
          para_style(4094, 4),                                      // 5
          para_style(4094, 0, sprm1(0x260A, 2), sprm1(0x0835, 1)),  // 6 bold, list level 2
          para_style(4094, 6, "", sprm1(0x0835, 0x81)),             // 7 toggles the base's bold off
          "",                                                       // 8 empty slot
          para_style(1, 0),                                         // 9 Heading 1
      },
      8);  // a base size of 8 counts as 10
  EXPECT_EQ(sheet.lookup(1).heading_level, 3);
  EXPECT_TRUE(sheet.lookup(2).heading);
  EXPECT_EQ(sheet.lookup(2).heading_level, 3);
  EXPECT_EQ(sheet.lookup(3).flags, (CharFlags{0, 1, 0, 0}));
  EXPECT_TRUE(sheet.styles.contains(4) && sheet.styles.contains(5));
  EXPECT_EQ(logs.count("WARN dozavu::formats::doc::stsh: style istdBase cycle at istd "), 1u);
  EXPECT_EQ(sheet.lookup(6).flags, (CharFlags{1, 0, 0, 0}));
  EXPECT_EQ(sheet.lookup(6).pap.ilvl, 2);
  EXPECT_EQ(sheet.lookup(7).flags, (CharFlags{0, 0, 0, 0}));
  EXPECT_EQ(sheet.lookup(7).pap.ilvl, 2);
  EXPECT_FALSE(sheet.styles.contains(8));
  EXPECT_EQ(sheet.lookup(9).heading_level, 1);
  EXPECT_FALSE(sheet.lookup(77).heading);  // not in the sheet: the default
}

TEST(DocStyles, UnreadableStyleSheets) {
  EXPECT_TRUE(stsh::parse(std::string(169, '\0'), std::string(100, '\0')).styles.empty());
  auto [word, table] = stylesheet({para_style(1, 4095)});
  EXPECT_TRUE(stsh::parse(word, table.substr(0, table.size() - 1)).styles.empty());  // past the table stream
  // A UPX longer than its STD drops that slot only.
  std::string broken = para_style(2, 4095);
  broken.resize(broken.size() - 1);
  auto sheet = parse({broken, para_style(3, 4095)});
  EXPECT_FALSE(sheet.styles.contains(0));
  EXPECT_EQ(sheet.lookup(1).heading_level, 3);
}

TEST(DocStyles, EffectiveCharacterAndParagraphProperties) {
  auto sheet = parse({para_style(0, 4095), para_style(4094, 0, "", sprm1(0x0835, 1)), char_style(4094, 4095, "")});
  // One character at byte 100; paragraph run with istd 1 (bold style).
  TextStream text;
  text.chars = {U'x'};
  text.offsets = {100};
  text.cps = {0};
  text.pieces = {0};
  PieceTable pieces;
  pieces.pieces.push_back(TextPiece{});
  std::vector<DocRun> paps{DocRun{"", {}, 1, 90, 110}};
  std::vector<DocRun> chps{DocRun{sprm1(0x0836, 1), {}, 0, 95, 105}};
  stsh::PropertySources src{sheet, chps, paps, pieces, text};
  EXPECT_EQ(stsh::char_style(src, 0), (CharFlags{1, 1, 0, 0}));

  // sprmCIstd naming the plain character style takes the paragraph style's bold away.
  chps[0].grpprl = le16(0x4A30) + le16(2);
  EXPECT_EQ(stsh::char_style(src, 0), (CharFlags{0, 0, 0, 0}));

  // A Prm0 piece grpprl with bold 0 turns off what style and CHPX gave.
  chps[0].grpprl = sprm1(0x0835, 1);
  pieces.grpprls = {sprm1(0x0835, 0)};
  pieces.pieces[0] = TextPiece{true, 0, 0, 1, 100, false};
  EXPECT_EQ(stsh::char_style(src, 0), (CharFlags{0, 0, 0, 0}));

  // Paragraph: style, then run, then the piece's outline level 0 (level 1).
  pieces.grpprls = {sprm1(0x2640, 0)};
  paps[0].pap.in_table = 1;
  auto props = stsh::paragraph_props(src, 0);
  EXPECT_EQ(props.istd, 1);
  EXPECT_EQ(props.pap.in_table, 1);
  EXPECT_EQ(props.pap.outline, 1);
  EXPECT_EQ(props.pap.outline_level, 1);
  paps.clear();
  EXPECT_EQ(stsh::paragraph_props(src, 0).istd, 0);
}
