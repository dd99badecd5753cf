// Block structure: each case is Markdown and the tree it must give.
#include <gtest/gtest.h>

#include "dump.hpp"
#include "md/parse.hpp"

namespace {

using Case = md_test::TreeCase;

class BlockCases : public testing::TestWithParam<Case> {};

// The whole tree is compared as one string, so an extra, missing or misplaced node anywhere fails
// the case.
TEST_P(BlockCases, ParsesTo) { EXPECT_EQ(md_test::parse_dump(GetParam().md), GetParam().tree); }

// Each entry is a name, the Markdown and the expected dump. The dump is a raw string, so \n in it
// is a backslash and an n, which is how a newline inside a node is printed, while \n in the
// Markdown is a real line break. A number after ol is the list's start, and the letters in
// table[LR] are the column alignments, here left and right.
const Case kCases[] = {
    {"front_matter", "---\ntitle: x\n---\nProse here", R"(p("Prose here"))"},
    {"front_matter_unclosed", "---\nsome text", R"(hr p("some text"))"},
    {"six_hyphens_open_and_close", "------\nText", R"(p("Text"))"},
    {"four_hyphens_rule", "----\nText", R"(hr p("Text"))"},
    {"crlf", "a\r\nb\rc", R"(p("a b c"))"},
    {"fence_closed_by_info_line", "```rust\nx\n``` more\ny", R"(code[rust]"x" p("y"))"},
    {"fence_closed_by_longer", "```\nx\n````\n", R"(code[]"x")"},
    {"tilde_does_not_close_backticks", "```\nx\n~~~\ny", R"(code[]"x\n~~~\ny")"},
    {"fence_deindents_by_opening", "  ```\n    a\n b\n  ```", R"(code[]"  a\n b")"},
    {"fence_unclosed_runs_to_end", "```py\na\n\nb\n", R"(code[py]"a\n\nb")"},
    {"math_fence_caps", "```MATH\nx^2\n```", R"(mathblock"x^2")"},
    {"math_fence_with_word_is_code", "```math foo\nx\n```", R"(code[math foo]"x")"},
    {"display_math", "$$\na+b\n$$\nafter", R"(mathblock"a+b" p("after"))"},
    {"display_math_last_line", "text\n\n$$", R"(p("text") mathblock"")"},
    {"display_math_unclosed", "$$\na\nb", R"(mathblock"a\nb")"},
    {"hash_letter_is_text", "#tag", R"(p("#tag"))"},
    {"seven_hashes_text", "####### x", R"(p("####### x"))"},
    {"empty_heading", "## ", R"(h2())"},
    {"heading_trailing_hash", "# About C#", R"(h1("About C"))"},
    {"heading_closing_hashes", "### Title ###", R"(h3("Title"))"},
    {"heading_tab_is_text", "#\tx", R"(p("#	x"))"},
    {"spaced_rule", "- - -", R"(hr)"},
    {"setext_two", "Title\n--", R"(h2("Title"))"},
    {"setext_one", "Title\n===", R"(h1("Title"))"},
    {"spaced_rule_after_paragraph", "para\n- - -", R"(p("para") hr)"},
    {"alert", "> [!warning]\n> Be careful", R"(alert[warning](p("Be careful")))"},
    {"alert_with_text_after", "> [!NOTE] extra\n> body", R"(quote(p("[!NOTE] extra body")))"},
    {"alert_unknown_word", "> [!FOO]\n> x", R"(quote(p("[!FOO] x")))"},
    {"quote_lazy", "> a\nb", R"(quote(p("a b")))"},
    {"quote_ends_at_blank", "> a\n\nb", R"(quote(p("a")) p("b"))"},
    {"nested_quote", "> > deep", R"(quote(quote(p("deep"))))"},
    {"table_alignments", "| a | b |\n|:--|--:|\n| 1 | 2 |",
     R"(table[LR](("a"|"b") ("1"|"2")))"},
    {"table_center_none", "a|b\n:-:|---", R"(table[CN](("a"|"b")))"},
    {"table_colon_only_is_text", "a | b\n: | --", R"(p("a | b : | --"))"},
    {"table_ragged_rows", "a|b\n-|-\n1\n", R"(table[NN](("a"|"b")) p("1"))"},
    {"table_row_cells_kept", "a|b\n-|-\n1|2|3", R"(table[NN](("a"|"b") ("1"|"2"|"3")))"},
    {"table_escaped_pipe", "a|b\n-|-\nx\\|y|z", R"(table[NN](("a"|"b") ("x|y"|"z")))"},
    {"bullets_split_by_blank", "- a\n\n- b", R"(ul(li(p("a"))) ul(li(p("b"))))"},
    {"ordered_same_numbers", "1. a\n1. b", R"(ol1(li(p("a")) li(p("b"))))"},
    {"ordered_paren_start", "3) x", R"(ol3(li(p("x"))))"},
    {"bullets_mix", "- a\n* b\n+ c", R"(ul(li(p("a")) li(p("b")) li(p("c"))))"},
    {"bullet_then_ordered", "- a\n1. b", R"(ul(li(p("a"))) ol1(li(p("b"))))"},
    {"task_done", "- [x] done", R"(ul(li[x](p("done"))))"},
    {"task_open", "- [ ] todo", R"(ul(li[ ](p("todo"))))"},
    {"task_other_letter", "- [y] maybe", R"(ul(li(p("[y] maybe"))))"},
    {"ten_digits_text", "1234567890. x", R"(p("1234567890. x"))"},
    {"paragraph_then_ordered", "text\n42. item", R"(p("text") ol42(li(p("item"))))"},
    {"nested_list", "- a\n  - b\n- c", R"(ul(li(p("a") ul(li(p("b")))) li(p("c"))))"},
    {"item_continuation_blank", "- a\n\n  more\n- b", R"(ul(li(p("a") p("more")) li(p("b"))))"},
    {"item_no_lazy", "- a\nb", R"(ul(li(p("a"))) p("b"))"},
    {"tab_persian", "\tسلام دنیا", R"(code[]"سلام دنیا")"},
    {"tab_persian_in_item", "- x\n\tسلام", R"(ul(li(p("x سلام"))))"},
    {"indented_code", "    a\n\n    b\nc", R"(code[]"a\n\nb" p("c"))"},
    {"indented_line_continues_paragraph", "p\n    q", R"(p("p     q"))"},
    {"dollar_line_continues_paragraph", "p\n$$", R"(p("p $$"))"},
    {"html_declined_is_paragraph_start", "<div", R"(p("<div"))"},
    {"heading_interrupts_paragraph", "a\n# b", R"(p("a") h1("b"))"},
};

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Md, BlockCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Tests the nesting limit: 33 quote levels are opened, and a marker beyond them stays as text.
TEST(BlockDepth, ThirtyThreeQuotesBecomeOneParagraph) {
  std::string md(33, '>');
  md = "";
  for (int i = 0; i < 33; ++i) md += "> ";
  // This is the 34th marker. It comes out as the literal "> inner" in the innermost paragraph.
  md += "> inner";
  auto tree = md_test::parse_dump(md);
  std::string expect;
  for (int i = 0; i < 33; ++i) expect += "quote(";
  expect += R"(p("> inner"))";
  for (int i = 0; i < 33; ++i) expect += ")";
  EXPECT_EQ(tree, expect);
}

// 5000 repeats of a quote and a bullet ask for 10000 levels. The point is that parsing, and
// destroying the result, return without exhausting the stack; of the tree itself only the single
// top-level block is checked.
TEST(BlockDepth, DeepNestingDoesNotOverflow) {
  std::string md;
  for (int i = 0; i < 5000; ++i) md += "> - ";
  md += "x";
  auto doc = md::parse::parse(md);
  ASSERT_EQ(doc.size(), 1u);
}

TEST(Classifiers, ListMarker) {
  auto m = md::parse::list_marker("  12. x");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ordered);
  EXPECT_EQ(m->start, 12u);
  // The content column counts from the start of the line: two spaces, two digits, the dot and one
  // space make 6.
  EXPECT_EQ(m->content_col, 6u);
  // The marker must be followed by a space. A tab, the end of the line or a letter directly after
  // it means there is no list item.
  EXPECT_FALSE(md::parse::list_marker("-\tx"));
  EXPECT_FALSE(md::parse::list_marker("-"));
  EXPECT_FALSE(md::parse::list_marker("1.x"));
}

TEST(Classifiers, SplitRow) {
  using V = std::vector<std::string>;
  // Outer pipes only delimit the row, so a lone pipe leaves one empty cell, not two.
  EXPECT_EQ(md::parse::split_row("|"), V{""});
  // Cells keep their surrounding spaces at this level. The extra parentheses stop the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(md::parse::split_row("| a | b |"), (V{" a ", " b "}));
  // An escaped pipe becomes a plain one and does not split. Backticks give no such protection, so
  // the code span is cut into two cells.
  EXPECT_EQ(md::parse::split_row("a\\|b|`c|d`"), (V{"a|b", "`c", "d`"}));
  // A backslash before anything but a pipe is kept, and the closing pipe adds no empty cell.
  EXPECT_EQ(md::parse::split_row("a\\nb|"), (V{"a\\nb"}));
}

}  // namespace
