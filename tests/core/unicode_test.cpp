/*
 * Pins the text helpers at the places where bytes, characters and Unicode properties disagree.
 * Expected values are written as literals, so each case states its rule by itself. Repaired text
 * is also fed back into validation, since it has to be valid UTF-8 in its own right.
 */
#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace t = core::text;

TEST(Unicode, ValidationAndRepair) {
  EXPECT_TRUE(t::is_valid_utf8("héllo سلام 😀"));
  struct Case {
    std::string in, repaired;
  };
  // The literal is split as "a\xff" "b" because the hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},     // surrogate
      {"\xE2\x82", "\uFFFD"},                     // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(t::is_valid_utf8(c.in));
    EXPECT_EQ(t::repair_utf8(c.in), c.repaired);
    EXPECT_TRUE(t::is_valid_utf8(t::repair_utf8(c.in)));
  }
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(t::trim("\u00A0\u3000 x y\u2029\t"), "x y");
  EXPECT_EQ(t::trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_TRUE(t::is_blank(" \u2003\n"));
  EXPECT_EQ(t::trim_end("سلام  "), "سلام");
}

TEST(Unicode, CountingAndCuttingNeverSplitACharacter) {
  // By bytes, a is 0, é is 1..2, 😀 is 3..6 and b is 7. A cut at 4 falls inside 😀 and backs up to
  // 3; a cut at 7 lands on its end.
  std::string s = "aé😀b";
  EXPECT_EQ(t::char_count(s), 4u);
  EXPECT_EQ(t::take_chars(s, 2), "aé");
  EXPECT_EQ(t::take_chars(s, 10), s);
  EXPECT_EQ(t::cut_bytes(s, 4), "aé");  // 😀 would need bytes 3..6
  EXPECT_EQ(t::cut_bytes(s, 7), "aé😀");
  EXPECT_EQ(t::cut_bytes(s, 100), s);
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(t::to_lower("ÀÉÎ Straße ΣΑ"), "àéî straße σα");
  EXPECT_EQ(t::to_upper("abc é ω"), "ABC É Ω");
  EXPECT_EQ(t::ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(t::iequals_ascii("Content-Type", "content-type"));
}

TEST(Unicode, AlphanumericMeansLettersAndNumbersOfAnyScript) {
  struct Case {
    char32_t cp;
    bool want;
  };
  const Case cases[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},  {U'é', true},  {U'س', true},  {U'中', true},
      {U'٣', true},  {U'Ⅻ', true},  {U'½', true},  {U'ǅ', true},  {U'ʰ', true},   // Nd, Nl, No, Lt, Lm
      {U'_', false}, {U'-', false}, {U' ', false}, {U'\u0301', false},  // combining mark
      {U'😀', false}, {U'\u200B', false},
  };
  // The cast prints a failing code point as a number.
  for (const auto& c : cases) EXPECT_EQ(t::is_alphanumeric(c.cp), c.want) << static_cast<uint32_t>(c.cp);
}
