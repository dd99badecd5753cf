// Terminal layout: whole documents rendered with colour off (exact text) and with colour on
// (the escape sequences that matter), plus the line wrapper and the highlighter.
#include <gtest/gtest.h>

#include "dump.hpp"
#include "md/code.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"

namespace {

using md::render::Style;

// Checks terminal output by parsing Markdown and rendering it at a given width, then comparing
// strings. With colour off whole documents are compared exactly, which fixes wrapping, frames and
// padding. With colour on, most tests look for particular escape sequences, and one strips them to
// show that the layout is the same in both modes. Below that level, the line wrapper and the
// syntax highlighter are called directly, where spans or tokens can be compared one by one.
std::string render_off(const std::string& md, size_t width = 80) {
  return md::render::render(md::parse::parse(md), Style{}, width);
}

std::string render_on(const std::string& md, size_t width = 80) {
  Style s;
  s.color = true;
  return md::render::render(md::parse::parse(md), s, width);
}

// Repeats a whole string, because the box-drawing character takes three bytes in UTF-8 and
// std::string(n, c) repeats only a single byte.
std::string rep(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string md;
  size_t width;
  std::string out;
};
// GoogleTest finds this through the namespace of Case and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
class RenderCases : public testing::TestWithParam<Case> {};
TEST_P(RenderCases, Plain) { EXPECT_EQ(render_off(GetParam().md, GetParam().width), GetParam().out); }

// Widths count terminal columns, not bytes. In table_shrinks, borders and padding take 7 of the 20
// columns, and the natural widths 10 and 20 shrink to 4 and 8, so the cells wrap into three lines.
// In code_wide_char_dropped, 12 columns leave 8 for text: seven letters plus a two-column
// character make 9, so the line is cut before it and padded. Rules stop at 60 columns, code frames
// never get narrower than 12, and a width of 1 lays out text as if it were 4.
const Case kCases[] = {
    {"hello", "Hello", 80, "Hello\n"},
    {"empty_document", "", 80, "\n"},
    {"two_paragraphs", "a\n\nb\n\n\n", 80, "a\n\nb\n"},
    {"width_below_four", "aaaaaa", 1, "aaaa\naa\n"},
    {"heading_levels_alike", "# H\n\n###### H", 80, "H\n\nH\n"},
    {"nested_quote_wraps", "> > aaa bbb ccc", 10, "│ │ aaa\n│ │ bbb\n│ │ ccc\n"},
    {"empty_quote", ">", 80, "│ \n"},
    {"alert_empty", "> [!TIP]", 80, "┃ 💡 TIP\n┃ \n"},
    {"alert_body", "> [!CAUTION]\n> x", 80, "┃ 🛑 CAUTION\n┃ x\n"},
    {"ordered_start_nested", "3. a\n   - b\n4. c\n5. d", 80, "3. a\n   • b\n4. c\n5. d\n"},
    {"list_numbers_count_up", "7. a\n7. b", 80, "7. a\n8. b\n"},
    {"empty_item", "- ", 80, "• \n"},
    {"item_two_blocks", "- a\n\n  b", 80, "• a\n  b\n"},
    {"list_item_wraps_under_text", "- aaaa bbbb ccc", 12, "• aaaa bbbb\n  ccc\n"},
    {"rule_capped", "---", 100, rep("─", 60) + "\n"},
    {"rule_narrow", "***", 10, rep("─", 10) + "\n"},
    {"table_shrinks",
     "| aaaaaaaaaa | bbbbbbbbbbbbbbbbbbbb |\n|---|---|\n| x | y |", 20,
     "╭──────┬──────────╮\n"
     "│ aaaa │ bbbbbbbb │\n"
     "│ aaaa │ bbbbbbbb │\n"
     "│ aa   │ bbbb     │\n"
     "├──────┼──────────┤\n"
     "│ x    │ y        │\n"
     "╰──────┴──────────╯\n"},
    {"table_alignment", "|right|center|\n|--:|:-:|\n|x|y|", 80,
     "╭───────┬────────╮\n"
     "│ right │ center │\n"
     "├───────┼────────┤\n"
     "│     x │   y    │\n"
     "╰───────┴────────╯\n"},
    {"table_missing_cells", "|a|b|\n|-|-|\n|1|\n|1|2|3|", 80,
     "╭───┬───┬───╮\n"
     "│ a │ b │   │\n"
     "├───┼───┼───┤\n"
     "│ 1 │   │   │\n"
     "│ 1 │ 2 │ 3 │\n"
     "╰───┴───┴───╯\n"},
    {"footnotes", "x[^1]\n\n[^1]: one\n[^note]: two", 80,
     "x¹\n\n" + rep("─", 60) + "\n¹ one\n^note two\n"},
    {"link_suffix", "[t](http://u) and https://a.b", 80, "t (http://u) and https://a.b\n"},
    {"image", "![](p.png) ![A](q.png)", 80, "▣ image (p.png) ▣ A (q.png)\n"},
    {"kbd_sup_sub", "<kbd>Ctrl</kbd> x<sup>2</sup> <sup>abc</sup> H<sub>2</sub>O", 80,
     "[Ctrl] x² ^abc H₂O\n"},
    {"details_closed", "<details><summary>More</summary>\nBody\n</details>", 80,
     "▸ More\n  Body\n"},
    {"aligned_center_right", "<p align=\"center\">ab</p>\n\n<p align=\"right\">ab</p>", 10,
     "    ab\n\n        ab\n"},
    {"hard_break_line", "a  \nb", 80, "a\nb\n"},
    {"code_block",
     "```rust\nlet x = 1;\n```", 30,
     "╭ rust " + rep("─", 22) + "╮\n│ let x = 1;" + std::string(16, ' ') + " │\n╰" +
         rep("─", 28) + "╯\n"},
    {"code_no_label", "```\nx\n```", 12, "╭" + rep("─", 10) + "╮\n│ x        │\n╰" + rep("─", 10) + "╯\n"},
    {"code_wide_char_dropped", "```\naaaaaaa日b\n```", 12,
     "╭" + rep("─", 10) + "╮\n│ aaaaaaa  │\n╰" + rep("─", 10) + "╯\n"},
    {"code_min_frame", "```\nx\n```", 4, "╭" + rep("─", 10) + "╮\n│ x        │\n╰" + rep("─", 10) + "╯\n"},
    {"math_block", "$$\nx\n$$", 16, "╭ math " + rep("─", 8) + "╮\n│ x            │\n╰" + rep("─", 14) + "╯\n"},
    {"code_tab_expanded", "```\n\tx\n```", 14, "╭" + rep("─", 12) + "╮\n│     x      │\n╰" + rep("─", 12) + "╯\n"},
    // Escape sequences and controls in a reply never reach the terminal.
    {"escape_in_text_removed", "Hello \x1b[2J\x1b]0;pwned\x07world\x07!", 80, "Hello world!\n"},
    {"escape_in_code_removed", "```\n\x1b[31mx\x1b[0m\n```", 12,
     "╭" + rep("─", 10) + "╮\n│ x        │\n╰" + rep("─", 10) + "╯\n"},
    {"escape_in_link_url_removed", "[t](http://u\x1b[8m)", 80, "t (http://u)\n"},
};
// The case name becomes part of the test name, so it must be unique here and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Md, RenderCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenderColour, NestedInlineStylesMergeOutermostFirst) {
  std::string out = render_on("[*a **b** c*](http://u)");
  // One sequence carries all styles, from the outside in: underline and colour for the link, 3 for
  // italic, then 1 for bold. Changing the merge order breaks this match even though a terminal
  // would show the same.
  EXPECT_NE(out.find("\x1b[4;38;2;122;162;247;3;1mb\x1b[0m"), std::string::npos) << out;
  // The address after the link text has its own dim style and does not inherit the underline.
  EXPECT_NE(out.find("\x1b[2;38;2;86;95;137m (http://u)\x1b[0m"), std::string::npos);
}

TEST(RenderColour, CodeInsideBoldIsNotBold) {
  std::string out = render_on("**a `c` b**");
  // Only the colour appears, without the 1 for bold, so the code style replaces the surrounding
  // one where other inline styles add to it.
  EXPECT_NE(out.find("\x1b[38;2;158;206;106mc\x1b[0m"), std::string::npos) << out;
}

TEST(RenderColour, TasksHeadingsAndKbd) {
  std::string out = render_on("- [x] a\n- [ ] b");
  // Only the ticked box is coloured; the open one is written without any sequence.
  EXPECT_EQ(out, "\x1b[38;2;122;162;247m☑\x1b[0m a\n☐ b\n");
  EXPECT_EQ(render_on("# T"), "\x1b[1;38;2;125;207;255mT\x1b[0m\n");
  // The wrapper drops the trailing space at the end of the line.
  EXPECT_EQ(render_on("<kbd>K</kbd>"), "\x1b[7m K\x1b[0m\n");
}

TEST(RenderColour, SameLayoutAsColourOff) {
  // Gathers many block types in one document. It has no kbd element, whose coloured form uses
  // spaces where the plain form prints brackets, so its text would differ after stripping.
  std::string doc =
      "# Title\n\nSome *text* with **bold**, `code`, ~~gone~~ and [a link](http://x).\n\n"
      "> [!NOTE]\n> note body that is long enough to wrap around\n\n"
      "| a | b |\n|:-|-:|\n| **x** | y |\n\n- [x] done\n- item\n  1. sub\n\n"
      "```python\ndef f(x):\n    return x + 1  # one\n```\n\n"
      "<details open><summary>S [l](http://l)</summary>\nbody\n</details>\n\nfoot[^f]\n\n[^f]: note\n";
  // Width 30 forces wrapping, so a sequence wrongly counted as visible columns would move a line
  // break and show up in the comparison.
  std::string off = render_off(doc, 30);
  EXPECT_EQ(off.find('\x1b'), std::string::npos);
  EXPECT_EQ(md_test::strip_sgr(render_on(doc, 30)), off);
}

TEST(RenderColour, HyperlinkOnlyInSummariesAndClean) {
  // The address carries an OSC 52 sequence, which asks a terminal to set the clipboard.
  std::string out = render_on(
      "<details><summary>[t](http://u\x1b]52;c;AAAA\x07)</summary>\nb\n</details>");
  // The address must end right at the terminator, ESC and a backslash, with nothing of the
  // embedded sequence left in between.
  EXPECT_NE(out.find("\x1b]8;;http://u\x1b\\"), std::string::npos) << out;
  EXPECT_EQ(out.find("52;c"), std::string::npos);
  // In wrapped text a link shows as styled text with its address.
  EXPECT_EQ(render_on("[t](http://u)").find("\x1b]8"), std::string::npos);
}

TEST(Wrap, Cases) {
  using md::render::Spans;
  using md::render::wrap;
  using V = std::vector<std::string>;
  // A word is measured with the space after it. "aaa " and "bbb " make 8 columns, too many for 7,
  // so the line breaks after the first word; "bbb " and "ccc" make exactly 7.
  EXPECT_EQ(wrap(Spans{{"aaa bbb ccc", ""}}, 7), (V{"aaa", "bbb ccc"}));
  EXPECT_EQ(wrap(Spans{{"aaa bbb ccc", ""}}, 11), (V{"aaa bbb ccc"}));
  // A word longer than the line is cut at the width, since it has no space to break at.
  EXPECT_EQ(wrap(Spans{{"abcdefghij", ""}}, 4), (V{"abcd", "efgh", "ij"}));
  // Empty input still gives one empty line, so callers can count on at least one.
  EXPECT_EQ(wrap(Spans{}, 10), (V{""}));
  EXPECT_EQ(wrap(Spans{{"", "\x1b[1m"}}, 10), (V{""}));
  // Width 0 acts as 1, so each step makes progress.
  EXPECT_EQ(wrap(Spans{{"abc", ""}}, 0), (V{"a", "b", "c"}));
  // A newline span forces a break and the spaces before it are dropped. When it comes last, as in
  // the next check, an empty line follows.
  EXPECT_EQ(wrap(Spans{{"a  ", ""}, {"\n", ""}, {"b", ""}}, 10), (V{"a", "b"}));
  EXPECT_EQ(wrap(Spans{{"a", ""}, {"\n", ""}}, 10), (V{"a", ""}));
  EXPECT_EQ(wrap(Spans{{"ab ", "\x1b[1m"}, {"cd", "\x1b[3m"}}, 10),
            (V{"\x1b[1mab \x1b[0m\x1b[3mcd\x1b[0m"}));
  // Each line closes its style and the next one opens it again, so a prefix or border put between
  // lines stays unstyled.
  EXPECT_EQ(wrap(Spans{{"aaa bbb", "\x1b[1m"}}, 4), (V{"\x1b[1maaa\x1b[0m", "\x1b[1mbbb\x1b[0m"}));
  // Each of these characters fills two columns, so two of them fill the width of 4.
  EXPECT_EQ(wrap(Spans{{"日本語", ""}}, 4), (V{"日本", "語"}));
}

TEST(Highlight, RustLine) {
  md::code::Highlighter h("rust");
  using md::code::Kind;
  // The "//" inside the string must not start a comment. Neighbouring plain pieces come back as
  // one token, so the name, the spaces and the equals sign are joined.
  std::vector<md::code::Token> want = {{Kind::Keyword, "let"},
                                       {Kind::Plain, " s = "},
                                       {Kind::String, "\"a//b\""},
                                       {Kind::Plain, "; "},
                                       {Kind::Comment, "// c"}};
  EXPECT_EQ(h.line("let s = \"a//b\"; // c"), want);
}

TEST(Highlight, BlockCommentAcrossLines) {
  using md::code::Kind;
  using T = std::vector<md::code::Token>;
  // The highlighter remembers an open block comment between calls, so the lines of a block must be
  // passed in order to one object.
  md::code::Highlighter h("c");
  EXPECT_EQ(h.line("a /* b"), (T{{Kind::Plain, "a "}, {Kind::Comment, "/* b"}}));
  EXPECT_EQ(h.line("mid"), (T{{Kind::Comment, "mid"}}));
  EXPECT_EQ(h.line("c */ d"), (T{{Kind::Comment, "c */"}, {Kind::Plain, " d"}}));
  // A new object starts outside any comment, which is why the same line is plain here.
  md::code::Highlighter next("c");
  EXPECT_EQ(next.line("mid"), (T{{Kind::Plain, "mid"}}));
}

TEST(Highlight, StringsNumbersTypes) {
  using md::code::Kind;
  using T = std::vector<md::code::Token>;
  // The language is what stands before the comma, compared without regard to case.
  md::code::Highlighter h("Rust,ignore");
  EXPECT_TRUE(h.active());
  // The escaped quote does not end the string, so the whole line is one token.
  EXPECT_EQ(h.line("\"a\\\"b\""), (T{{Kind::String, "\"a\\\"b\""}}));
  // The digit in "x2" follows a letter and is part of a name, not a number.
  EXPECT_EQ(h.line("0x1F+x2 3.14"),
            (T{{Kind::Number, "0x1F"}, {Kind::Plain, "+x2 "}, {Kind::Number, "3.14"}}));
  EXPECT_EQ(h.line("Vec<u8>"), (T{{Kind::Type, "Vec"}, {Kind::Plain, "<"}, {Kind::Type, "u8"}, {Kind::Plain, ">"}}));
  EXPECT_TRUE(md::code::Highlighter(" rust ").active());
  // Names match whole: "py" is known, but "python3" is not cut down to a known language.
  EXPECT_FALSE(md::code::Highlighter("python3").active());
  EXPECT_FALSE(md::code::Highlighter("").active());
  EXPECT_TRUE(md::code::Highlighter("py").active());
}

TEST(Highlight, Diff) {
  using md::code::Kind;
  using T = std::vector<md::code::Token>;
  md::code::Highlighter h("diff");
  EXPECT_EQ(h.line("@@ -1 +1 @@"), (T{{Kind::Keyword, "@@ -1 +1 @@"}}));
  // File headers must be told apart before single signs are looked at, or "---" and "+++" would
  // count as removed and added lines. In this mode each line is a single token.
  EXPECT_EQ(h.line("--- a"), (T{{Kind::Comment, "--- a"}}));
  EXPECT_EQ(h.line("+++ b"), (T{{Kind::Comment, "+++ b"}}));
  EXPECT_EQ(h.line("-x"), (T{{Kind::Removed, "-x"}}));
  EXPECT_EQ(h.line("+y"), (T{{Kind::Added, "+y"}}));
  EXPECT_EQ(h.line(" z"), (T{{Kind::Plain, " z"}}));
  // With a second word in the label the diff rules do not apply: the plus sign is plain text and
  // the digit is found as a number.
  md::code::Highlighter words("diff more");
  EXPECT_EQ(words.line("+1 x"), (T{{Kind::Plain, "+"}, {Kind::Number, "1"}, {Kind::Plain, " x"}}));
}

TEST(Highlight, ColouredCodeBlock) {
  std::string out = render_on("```rust\nlet x = 1;\n```", 30);
  EXPECT_NE(out.find("\x1b[1;38;2;122;162;247mlet\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[38;2;224;175;104m1\x1b[0m"), std::string::npos);
  std::string plain = render_on("```python3\nx = 1\n```", 30);
  // An unknown language gets no tokens, so the whole line has one colour, the same one that inline
  // code uses.
  EXPECT_NE(plain.find("\x1b[38;2;158;206;106mx = 1\x1b[0m"), std::string::npos);
}

}  // namespace
