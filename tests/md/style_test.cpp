// Display width, SGR encoding and merging, script mapping and text cleaning.
#include <gtest/gtest.h>

#include "md/render.hpp"
#include "md/width.hpp"

namespace {

using md::render::Style;

// Width counts terminal columns, not bytes or code points: a combining accent adds nothing to its
// letter, a tab counts as one column, and newlines, C1 controls, the joiner and the byte order
// mark count as zero.
TEST(Width, Table) {
  struct C {
    std::string s;
    size_t w;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"e\xCC\x81", 1},
      {"a\tb", 2},
      {"\n", 0},
      {"\xC2\xA0", 1},
      {"\xE2\x80\x8D", 0},
      {"\xF0\x9F\x98\x80", 2},
      {"\xE2\x9D\xA4", 1},
      {"ⓘ⚠▸▣•☐☑│", 8},
      // Emoji-presentation symbols are wide, as current terminals draw them.
      {"❗", 2},
      {"✅", 2},
      {"💡🛑", 4},
      {"\x1b", 0},
      {"\xC2\x9B", 0},
      {"سلام", 4},
      {"\xEF\xBB\xBF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::str_width(c.s), c.w) << c.s;
}

// Offsets are bytes. The accented e takes 1 + 2 bytes, so x starts at 3 and the thumb at 4; thumb
// and skin tone are 4 bytes each but form one cluster, ending at 12.
TEST(Width, Graphemes) {
  std::string s = "e\xCC\x81x👍🏽y";
  size_t a = unicode::next_grapheme(s, 0);
  EXPECT_EQ(a, 3u);
  size_t b = unicode::next_grapheme(s, a);
  EXPECT_EQ(b, 4u);
  size_t c = unicode::next_grapheme(s, b);
  EXPECT_EQ(s.substr(b, c - b), "👍🏽");
  EXPECT_EQ(unicode::prev_grapheme(s, c), b);
  // At the end of the string the offset stays put instead of running past it.
  EXPECT_EQ(unicode::next_grapheme(s, s.size()), s.size());
}

TEST(StyleSgr, Encoding) {
  Style on;
  on.color = true;
  EXPECT_EQ(on.sgr({"1"}, md::render::Rgb{125, 207, 255}), "\x1b[1;38;2;125;207;255m");
  EXPECT_EQ(on.sgr({"4"}), "\x1b[4m");
  // No codes must give no sequence at all, since terminals read an empty SGR as a reset.
  EXPECT_EQ(on.sgr({}), "");
  EXPECT_EQ(on.sgr({"1", "3"}, md::render::Rgb{1, 2, 3}), "\x1b[1;3;38;2;1;2;3m");
  // Colour is off by default, and then both sgr and reset are empty, so plain output carries no
  // escapes.
  Style off;
  EXPECT_EQ(off.sgr({"1"}, md::render::Rgb{1, 2, 3}), "");
  EXPECT_EQ(off.reset(), "");
  EXPECT_EQ(on.reset(), "\x1b[0m");
}

// Two sequences become one, with the parameters of the first before those of the second; an empty
// side adds nothing.
TEST(StyleSgr, Combine) {
  using md::render::combine;
  EXPECT_EQ(combine("", ""), "");
  EXPECT_EQ(combine("\x1b[1m", "\x1b[3m"), "\x1b[1;3m");
  EXPECT_EQ(combine("\x1b[1;3m", "\x1b[4;38;2;122;162;247m"), "\x1b[1;3;4;38;2;122;162;247m");
  EXPECT_EQ(combine("\x1b[1m", "\x1b[2;38;2;86;95;137m"), "\x1b[1;2;38;2;86;95;137m");
  EXPECT_EQ(combine("", "\x1b[3m"), "\x1b[3m");
}

// Mapping is all or nothing: n has a superscript form, yet "note" stays whole behind the marker
// because other letters lack one.
TEST(StyleScript, Map) {
  using md::render::kSubscript;
  using md::render::kSuperscript;
  using md::render::map_script;
  EXPECT_EQ(map_script("10", kSuperscript, "^"), "¹⁰");
  EXPECT_EQ(map_script("n+1", kSuperscript, "^"), "ⁿ⁺¹");
  EXPECT_EQ(map_script("2i", kSubscript, "_"), "₂ᵢ");
  EXPECT_EQ(map_script("note", kSuperscript, "^"), "^note");
  EXPECT_EQ(map_script("x", kSuperscript, "^"), "^x");
  EXPECT_EQ(map_script("", kSuperscript, "^"), "");
  EXPECT_EQ(map_script("(1)", kSubscript, "_"), "₍₁₎");
}

TEST(StyleWidth, MarkerDisplayWidth) {
  EXPECT_EQ(md::render::marker_display_width("\x1b[1;38;2;1;2;3m12.\x1b[0m "), 4u);
  // An escape cut off at the end of the text still has no width, so only "ab" counts.
  EXPECT_EQ(md::render::marker_display_width("ab\x1b[1"), 2u);
}

TEST(StyleEnv, ParseRgb) {
  EXPECT_EQ(md::render::parse_rgb("1;2;3")->g, 2);
  EXPECT_EQ(md::render::parse_rgb("1;x;2;3")->b, 3);  // non-numbers are skipped
  // Exactly three numbers must remain, each at most 255.
  EXPECT_FALSE(md::render::parse_rgb("1;2"));
  EXPECT_FALSE(md::render::parse_rgb("1;2;3;4"));
  EXPECT_FALSE(md::render::parse_rgb("1;2;300"));
}

// The split literals keep a hex escape from swallowing the digits or letters after it. An OSC
// string may end in BEL or in ESC and a backslash.
TEST(CleanText, RemovesControlsAndEscapes) {
  using md::render::clean_text;
  struct C {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"x\x1b]8;;http://evil\x1b\\y\x1b]8;;\x07z", "xyz"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1bPdcs\x1b\\ok", "ok"},
      {"bell\x07 cr\r bs\x08 del\x7f", "bell cr bs del"},
      {"c1\xC2\x9B" "31m", "c131m"},
      {"tab\there", "tab here"},
      {"esc at end\x1b", "esc at end"},
      {"\x1b[", ""},
      {"utf8 ok ✓", "utf8 ok ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out);
  // The second argument keeps newlines, which otherwise become spaces.
  EXPECT_EQ(clean_text("a\nb", true), "a\nb");
  EXPECT_EQ(clean_text("a\nb"), "a b");
}

}  // namespace

namespace {

TEST(StyleEnv, TerminalStyleFromEnvironment) {
  ::setenv("TOLVANE_ACCENT_RGB", "1;2;3", 1);
  ::setenv("TOLVANE_WARN_RGB", "9;9", 1);
  ::setenv("TOLVANE_ERROR_RGB", "4; 5 ;6", 1);
  // The style is built while the variables are set; they are removed before the checks.
  auto s = md::render::terminal_style_from_env();
  ::unsetenv("TOLVANE_ACCENT_RGB");
  ::unsetenv("TOLVANE_WARN_RGB");
  ::unsetenv("TOLVANE_ERROR_RGB");
  EXPECT_TRUE(s.color);
  // 1 + 2*10 + 3*100 = 321 checks all three channels at once.
  for (auto c : {s.heading, s.accent, s.link}) EXPECT_EQ(c.r + c.g * 10 + c.b * 100, 321);
  EXPECT_EQ(s.warn.r, 224);  // not three numbers: the default stays
  // Spaces around a number are accepted.
  EXPECT_EQ(s.error.g, 5);
  EXPECT_EQ(s.code.r, 158);  // the code colour is always the default
}

}  // namespace
