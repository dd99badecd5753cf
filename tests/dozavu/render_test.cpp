// Whole-document rendering, inline escaping, pipe tables and heading anchors, each as a table
// of small documents and the exact Markdown they must give.
#include <gtest/gtest.h>

#include "builders.hpp"

using namespace dozavu_test;
using MK = dozavu::model::list::MarkerKind;
namespace md = dozavu::render::markdown;

namespace {
// Filled by position, so the order of the fields matters to every case below. expect is the whole
// output, including the final line feed.
struct DocCase {
  const char* name;
  Blocks blocks;
  std::vector<m::Note> notes;
  std::string expect;
};
// Uses EXPECT rather than ASSERT, so one failing case doesn't hide the ones after it; the name
// tells which one failed.
void run(const std::vector<DocCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(render(c.blocks, c.notes), c.expect) << c.name;
}
Blocks two(std::string a, std::string b) { return {P(std::move(a)), P(std::move(b))}; }
}  // namespace

TEST(DozavuRenderDocument, Blocks) {
  std::vector<DocCase> cases;
  cases.push_back({"one paragraph", {P("Hello")}, {}, "Hello\n"});
  // Nothing to write means no output at all, not even the line feed that ends other documents.
  cases.push_back({"empty document", {}, {}, ""});
  // The whitespace-only paragraph is dropped together with its separator, so one blank line
  // remains instead of two.
  cases.push_back({"two paragraphs around a blank one", {P("A"), P("  \t"), P("B")}, {}, "A\n\nB\n"});
  // A break is written as a backslash before the line feed. At the end of a paragraph it would
  // leave a stray visible backslash, so it is dropped there.
  cases.push_back({"final line break dropped", {P({T("a"), br(), T("b"), br()})}, {}, "a\\\nb\n"});
  cases.push_back({"only a line break", {P({br()})}, {}, ""});
  // Levels are held to the range Markdown has, 1 to 6: 0 becomes one hash, and 9 in the next case
  // becomes six.
  cases.push_back({"level 0 heading", {H(0, {T("H")})}, {}, "# H\n"});
  cases.push_back({"level 9 heading", {H(9, {T("H")})}, {}, "###### H\n"});
  // A heading of this kind must fit on one line, so the break turns into a space; otherwise b
  // would start a paragraph.
  cases.push_back({"break inside a heading", {H(2, {T("a"), br(), T("b")})}, {}, "## a b\n"});
  cases.push_back({"blank heading", {H(1, {T("  ")}), P("x")}, {}, "x\n"});
  // The fence must be longer than any backtick run in the code, so five inside need six outside;
  // the usual length is three. The line feeds at the end of the code are trimmed.
  cases.push_back({"code block with a five-backtick run", {codeblock("a `````b\n\n", "c++")}, {},
                   "``````c++\na `````b\n``````\n"});
  cases.push_back({"code block without language", {codeblock("x")}, {}, "```\nx\n```\n"});
  cases.push_back({"empty code block", {codeblock("")}, {}, "```\n\n```\n"});
  // The line between the paragraphs needs its own marker, or the quote would end there and a
  // second one begin.
  cases.push_back({"quote of two paragraphs", {quote(two("A", "B"))}, {}, "> A\n>\n> B\n"});
  // Blank content removes the quote entirely, so no lone marker is left before the rule.
  cases.push_back({"empty quote", {quote({P(" ")}), {m::block::Rule{}}}, {}, "---\n"});
  run(cases);
}

TEST(DozavuRenderDocument, Lists) {
  auto one = [](std::string s) { return item({P(std::move(s))}); };
  std::vector<DocCase> cases;
  cases.push_back({"tight bullets", {list(MK::Bullet, 1, {one("a"), one("b"), one("c")})}, {}, "- a\n- b\n- c\n"});
  // Looseness belongs to the list as a whole: one item with two paragraphs puts blank lines around
  // the single-paragraph items too.
  cases.push_back({"one item of two paragraphs makes it loose",
                   {list(MK::Bullet, 1, {one("a"), item(two("b1", "b2")), one("c")})}, {},
                   "- a\n\n- b1\n\n  b2\n\n- c\n"});
  // Continuation lines line up with the item's text, so the indent grows with the marker: three
  // spaces after "9. " and four after "10. ".
  cases.push_back({"decimal from 9", {list(MK::Decimal, 9, {item(two("x", "y")), item(two("z", "w"))})}, {},
                   "9. x\n\n   y\n\n10. z\n\n    w\n"});
  // Markdown has no roman markers, so the numeral is written as text after a bullet.
  cases.push_back({"lower roman", {list(MK::LowerRoman, 1, {one("a"), one("b")})}, {}, "- i. a\n- ii. b\n"});
  // A label replaces the number even in a decimal list. The second paragraph is indented by six,
  // the width of "- 1.2 ".
  cases.push_back({"explicit label", {list(MK::Decimal, 1, {item(two("a", "b"), "1.2")})}, {},
                   "- 1.2 a\n\n      b\n"});
  // Labels are escaped like other text and their tab becomes a space, so a label can't start a
  // heading inside the item.
  cases.push_back({"label that looks like syntax", {list(MK::Bullet, 1, {item({P("a")}, "#\t*")})}, {},
                   "- \\# \\* a\n"});
  cases.push_back({"task items", {list(MK::Bullet, 1, {item({P("done")}, {}, true), item({P("todo")}, {}, false)})},
                   {}, "- [x] done\n- [ ] todo\n"});
  // An item with nothing in it keeps its place, since dropping it would shift the numbers of the
  // items after it.
  cases.push_back({"empty item keeps its marker", {list(MK::Decimal, 1, {one("a"), item({})})}, {}, "1. a\n2. \n"});
  cases.push_back({"no items", {list(MK::Bullet, 1, {}), P("x")}, {}, "x\n"});
  // Adding one to the largest 64-bit value would wrap around to 0, so the count stays at the
  // maximum.
  cases.push_back({"numbers saturate", {list(MK::Decimal, UINT64_MAX, {one("a"), one("b")})}, {},
                   "18446744073709551615. a\n18446744073709551615. b\n"});
  // A nested list also makes the outer item loose, and it is indented by two, the width of "- ".
  cases.push_back({"nested list", {list(MK::Bullet, 1, {item({P("a"), list(MK::Bullet, 1, {one("b")})})})}, {},
                   "- a\n\n  - b\n"});
  run(cases);
}

TEST(DozavuRenderDocument, Notes) {
  std::vector<DocCase> cases;
  cases.push_back({"referenced twice, one number",
                   {P({T("a"), ref("n"), T(" b"), ref("n")})}, {note("n", {P("x")})}, "a[^1] b[^1]\n\n[^1]: x\n"});
  // Numbers follow the first reference, not the order of the note list: r is second in the list
  // but cited, so it gets 1 and u gets 2.
  cases.push_back({"unreferenced note numbered last",
                   {P({T("a"), ref("r")})}, {note("u", {P("free")}), note("r", {P("cited")})},
                   "a[^1]\n\n[^1]: cited\n\n[^2]: free\n"});
  // A blank note gets no definition, so its reference has to go too; otherwise the marker would
  // point at nothing.
  cases.push_back({"reference to an empty note vanishes",
                   {P({T("a"), ref("e")})}, {note("e", {P(" ")})}, "a\n"});
  cases.push_back({"reference to a missing note vanishes", {P({T("a"), ref("zz")})}, {}, "a\n"});
  // Later paragraphs need four spaces of indent to remain part of the note.
  cases.push_back({"two paragraphs in a note", {P({T("a"), ref("n")})}, {note("n", two("first", "second"))},
                   "a[^1]\n\n[^1]: first\n\n    second\n"});
  cases.push_back({"duplicate ids: first written", {P({T("a"), ref("d")})},
                   {note("d", {P("one")}), note("d", {P("two")})}, "a[^1]\n\n[^1]: one\n"});
  // Numbering goes into a note as soon as it is cited: x gets 1, y inside it gets 2, and only then
  // does z in the body get 3. The order of the note list plays no part.
  cases.push_back({"references inside a note numbered right after it",
                   {P({T("a"), ref("x"), ref("z")})},
                   {note("z", {P("zz")}), note("y", {P("yy")}), note("x", {P({T("xx"), ref("y")})})},
                   "a[^1][^3]\n\n[^1]: xx[^2]\n\n[^2]: yy\n\n[^3]: zz\n"});
  // The notes are listed in reverse on purpose, so the numbers 1, 2, 3 can only come from walking
  // the quote, the list and the table in that order.
  cases.push_back({"references in tables, lists and quotes, in reading order",
                   {quote({P({ref("q")})}), list(MK::Bullet, 1, {item({P({T("l"), ref("l")})})}),
                    table_block(m::table::from_rows({{cell({P({T("t"), ref("t")})})}}, 1).operator*())},
                   {note("t", {P("T")}), note("l", {P("L")}), note("q", {P("Q")})},
                   "> [^1]\n\n- l[^2]\n\n| t[^3] |\n| --- |\n\n[^1]: Q\n\n[^2]: L\n\n[^3]: T\n"});
  run(cases);
}

TEST(DozavuRenderInline, EscapingInRunningText) {
  struct Case { std::string in, out; };
  // A character is escaped only where it could act as markup. One backslash on the opening star
  // disarms the pair, and a star between spaces is left alone. List, heading and rule marks count
  // only at the start of a line, so "a ===" stays. An ampersand changes only when it begins an
  // entity: "&amp;" does, "AT&T" doesn't.
  const std::vector<Case> cases = {
      {"2 * 3 = 6", "2 * 3 = 6"},
      {"*word*", "\\*word*"},
      {"snake_case_name", "snake_case_name"},
      {"_word", "_word"},
      {"_a b_", "\\_a b_"},
      {"# x", "\\# x"},
      {"## x", "\\## x"},
      {"#tag", "#tag"},
      {"1. item", "1\\. item"},
      {"1.5 litres", "1.5 litres"},
      {"2019) was", "2019\\) was"},
      {"123456789012.", "123456789012\\."},
      {"a < b", "a < b"},
      {"<div>", "\\<div>"},
      {"x </a> <!-- <?", "x \\</a> \\<!-- \\<?"},
      {"AT&T", "AT&T"},
      {"&amp;", "&amp;amp;"},
      {"&#1; & &x &", "&amp;#1; & &x &"},
      {"[1]", "\\[1]"},
      {"[ no close", "[ no close"},
      {"a | b", "a | b"},
      {"+ x", "\\+ x"},
      {"- x", "\\- x"},
      {"-x", "-x"},
      {"---", "\\---"},
      {"- - -", "\\- - -"},
      {"===", "\\==="},
      {"a ===", "a ==="},
      {"> q", "\\> q"},
      {"back\\slash", "back\\\\slash"},
      {"`x`", "\\`x`"},
      {"~x~", "\\~x~"},
      {"wow!", "wow!"},
  };
  // Each input is a whole paragraph, so its first character stands at the start of a line, where
  // block markup would take effect.
  for (const auto& c : cases) EXPECT_EQ(render({P(c.in)}), c.out + "\n") << c.in;
}

TEST(DozavuRenderInline, StylesLinksImagesAndContexts) {
  using LK = m::inline_::LinkTarget::Kind;
  using IS = m::inline_::ImageSource;
  struct Case { const char* name; Inlines ins; std::string out; };
  // Spaces move outside the bold markers, since a closing marker after a space doesn't close. Code
  // gets a longer fence when it holds a backtick, and padding when it starts with one. In a
  // target, angle brackets are percent-encoded and the line feed is removed. A bang or open
  // bracket is escaped only because markup follows it and could combine with it.
  const std::vector<Case> cases = {
      {"bold with a trailing space", {B("Hello "), T("world")}, "**Hello** world"},
      {"bold runs joined over a space", {B("a"), T(" "), B("b")}, "**a b**"},
      {"strike and bold", {styled("x", true, false, true)}, "~~**x**~~"},
      {"all three", {styled("x", true, true, true)}, "~~***x***~~"},
      {"emphasis escapes its stars", {styled("a*b_c", false, true)}, "*a\\*b\\_c*"},
      {"code with a backtick", {code("a`b")}, "``a`b``"},
      {"code starting with a backtick", {code("`a")}, "`` `a ``"},
      {"code over a line feed", {code("a\nb")}, "`a b`"},
      {"code ignores emphasis", {styled("x*", true, false, false, true)}, "`x*`"},
      {"relative target with a space", {link(LK::Relative, "my file.md", {T("doc")})}, "[doc](<my file.md>)"},
      {"empty text shows the target", {link(LK::Relative, "a[b]c", {})}, "[a\\[b\\]c](a[b]c)"},
      {"url with brackets and a line feed", {url("http://x/(a)\n<b>", {T("t")})}, "[t](<http://x/(a)%3Cb%3E>)"},
      {"targetless link is its text", {T("a "), url("", {B("b")})}, "a **b**"},
      {"link text escapes brackets", {url("u", {T("[x]")})}, "[\\[x\\]](u)"},
      {"unresolved internal link keeps its text", {internal("nowhere", {T("see")})}, "see"},
      {"bang before a link", {T("see!"), url("u", {T("t")})}, "see\\![t](u)"},
      {"bracket before markup", {T("a["), B("b")}, "a\\[**b**"},
      {"asset image is its alt text", {image(" Figure 1 ", IS{IS::Kind::Asset, "", 0})}, "Figure 1"},
      {"image without alt text", {T("x"), image("")}, "x"},
      {"url image", {image("a]b", IS{IS::Kind::Url, "i.png", 0})}, "![a\\]b](i.png)"},
      {"unlinked anchor writes nothing", {T("a"), anchor("bm")}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(render({P(c.ins)}), c.out + "\n") << c.name;

  // An empty context: no notes or link targets are registered, so the three calls below differ
  // only by mode.
  md::Ctx ctx;
  // The text follows the heading marker, so neither "#" nor "1." can start a block, and the bar
  // has no meaning outside a table.
  EXPECT_EQ(md::inline_::render_inlines_mode({T("# a|b"), br(), T("1. c")}, md::Mode::Heading, false, ctx),
            "# a|b 1. c");
  // The bar would end the cell and must be escaped. The break stays a bare line feed here; in a
  // finished table it appears as <br>.
  EXPECT_EQ(md::inline_::render_inlines_mode({T("# a|b"), br(), T("1. c")}, md::Mode::TableCell, false, ctx),
            "# a\\|b\n1. c");
  // After the break a new line begins, so "1." could start a list there and is escaped.
  EXPECT_EQ(md::inline_::render_inlines_mode({T("a"), br(), T("1. c")}, md::Mode::Running, false, ctx),
            "a\\\n1\\. c");
}

TEST(DozavuRenderTable, PipeTables) {
  using MKL = MK;
  // h is the number of leading rows that count as header.
  auto t = [](std::vector<std::vector<std::string>> rows, uint64_t h) { return table_block(text_table(rows, h)); };
  std::vector<DocCase> cases;
  cases.push_back({"all cells blank", {t({{" ", ""}, {"", "\t"}}, 0), P("x")}, {}, "x\n"});
  // A pipe table can't do without a header line, so an empty one is written and the first data row
  // stays data.
  cases.push_back({"no header", {t({{"a", "b"}, {"c", "d"}}, 0)}, {}, "|  |  |\n| --- | --- |\n| a | b |\n| c | d |\n"});
  cases.push_back({"one header row", {t({{"a", "b"}, {"c", "d"}}, 1)}, {}, "| a | b |\n| --- | --- |\n| c | d |\n"});
  // Only one row fits above the delimiter line; the second header row moves into the body, so its
  // text is kept.
  cases.push_back({"two header rows", {t({{"a", "b"}, {"c", "d"}}, 2)}, {}, "| a | b |\n| --- | --- |\n| c | d |\n"});
  // A column that is empty in every row is dropped, and the short row is filled up to the
  // remaining two columns.
  cases.push_back({"empty third column and a ragged row", {t({{"a", "b", ""}, {"c"}}, 1)}, {},
                   "| a | b |\n| --- | --- |\n| c |  |\n"});
  cases.push_back({"empty middle row kept", {t({{"a"}, {""}, {"b"}}, 1)}, {}, "| a |\n| --- |\n|  |\n| b |\n"});
  cases.push_back({"bar in a cell", {t({{"a|b"}}, 1)}, {}, "| a\\|b |\n| --- |\n"});
  cases.push_back({"header row only", {t({{"h"}}, 1)}, {}, "| h |\n| --- |\n"});
  // Puts the blocks in the only cell of a header row, so the expected text shows how block content
  // is squeezed into one line.
  auto one = [](Blocks bs) {
    auto tb = m::table::from_rows({{cell(std::move(bs))}}, 1);
    return table_block(std::move(*tb));
  };
  cases.push_back({"two paragraphs and a blank one", {one({P("a"), P(" "), P("b")})}, {}, "| a<br>b |\n| --- |\n"});
  cases.push_back({"line break", {one({P({T("a"), br(), T(" b ")})})}, {}, "| a<br>b |\n| --- |\n"});
  // Real list markup can't work inside a cell, so items become text with a bullet character,
  // separated by <br>.
  cases.push_back({"bullets", {one({list(MKL::Bullet, 1, {item({P("one")}), item({P("two")})})})}, {},
                   "| • one<br>• two |\n| --- |\n"});
  cases.push_back({"numbered from 3", {one({list(MKL::Decimal, 3, {item({P("x")}), item({P("y")})})})}, {},
                   "| 3. x<br>4. y |\n| --- |\n"});
  cases.push_back({"nested item on one line",
                   {one({list(MKL::Bullet, 1, {item({P("a"), list(MKL::Bullet, 1, {item({P("b")})})})})})}, {},
                   "| • a • b |\n| --- |\n"});
  // The labelled item counts as 1 and the blank one as 2 although it isn't shown, so c is still
  // numbered 3. The bar in the label is escaped as in other cell text.
  cases.push_back({"labelled and empty items",
                   {one({list(MKL::Decimal, 1, {item({P("a")}, "(a)|"), item({P(" ")}), item({P("c")})})})}, {},
                   "| (a)\\| a<br>3. c |\n| --- |\n"});
  // A table can't nest in a pipe table: inner cells are joined with a slash and inner rows with
  // <br>.
  cases.push_back({"nested table", {one({table_block(text_table({{"a", "b"}, {"c", "d"}}))})}, {},
                   "| a / b<br>c / d |\n| --- |\n"});
  cases.push_back({"nested table with an empty middle", {one({table_block(text_table({{"a", "", "b"}}))})}, {},
                   "| a /  / b |\n| --- |\n"});
  cases.push_back({"heading", {one({H(3, {T(" Total ")})})}, {}, "| **Total** |\n| --- |\n"});
  // Code lines are trimmed and joined by a space to fit into inline code, the rule disappears, and
  // the quote keeps only its text.
  cases.push_back({"code block and rule", {one({codeblock("  x\ny  \n"), {m::block::Rule{}}, quote({P("q")})})}, {},
                   "| `x y`<br>q |\n| --- |\n"});
  {
    // Built by hand because the wide cell covers two columns. next_row() opens a row before cells
    // are placed in it. The second row has only d, so two empty cells fill it up to three columns.
    dozavu::model::table::GridBuilder g;
    g.next_row();
    (void)g.place(cell({P("wide")}, 1, 2));
    (void)g.place(cell("c"));
    g.next_row();
    (void)g.place(cell("d"));
    auto tb = std::move(g).finish();
    tb->header_rows = 1;
    cases.push_back({"spanning cell shows once", {table_block(std::move(*tb))}, {},
                     "| wide |  | c |\n| --- | --- | --- |\n| d |  |  |\n"});
  }
  run(cases);
}

TEST(DozavuRenderAnchors, SlugsAndBookmarks) {
  struct Case { const char* name; Blocks blocks; std::vector<m::Note> notes; std::string expect; };
  std::vector<Case> cases;
  // Both headings give the same slug, so the second one takes the suffix -1 and its bookmark must
  // resolve to that.
  cases.push_back({"repeated headings", {H(1, {T("Overview")}), H(1, {T("Overview")}, "bm"),
                                         P({internal("bm", {T("go")})})}, {},
                   "# Overview\n\n# Overview\n\n[go](#overview-1)\n"});
  // The ampersand is removed but the spaces on both sides stay, which gives two hyphens in a row.
  // Letters outside ASCII are kept.
  cases.push_back({"unicode heading", {H(1, {T("Ünïcode & Ströme 2.0")}, "u"), P({internal("u", {T("u")})})}, {},
                   "# Ünïcode & Ströme 2.0\n\n[u](#ünïcode--ströme-20)\n"});
  // No character of these headings survives in a slug, so a fixed word stands in and is numbered
  // like other repeats.
  cases.push_back({"punctuation-only headings", {H(1, {T("?!")}, "a"), H(1, {T("...")}, "b"),
                                                 P({internal("a", {T("a")}), T(" "), internal("b", {T("b")})})}, {},
                   "# ?!\n\n# ...\n\n[a](#section) [b](#section-1)\n"});
  // The suffix has to avoid slugs already given out: intro-1 belongs to the second heading, so the
  // third moves on to intro-2.
  cases.push_back({"after intro and intro-1", {H(1, {T("Intro")}), H(1, {T("Intro-1")}), H(1, {T("Intro")}, "x"),
                                               P({internal("x", {T("x")})})}, {},
                   "# Intro\n\n# Intro-1\n\n# Intro\n\n[x](#intro-2)\n"});
  // Unlike heading slugs, bookmark ids keep no Greek letters, so the third name is left empty and
  // becomes "anchor". Links must go through the same mapping, as the names in the document no
  // longer match the ids.
  cases.push_back({"targeted paragraph bookmarks",
                   {P({anchor("_Toc123"), T("a")}), P({anchor("Figure 1 (a)"), T("b")}), P({anchor("Ωμέγα"), T("c")}),
                    P({internal("_Toc123", {T("1")}), internal("Figure 1 (a)", {T("2")}), internal("Ωμέγα", {T("3")})})},
                   {},
                   "<a id=\"_toc123\"></a>a\n\n<a id=\"figure-1-a\"></a>b\n\n<a id=\"anchor\"></a>c\n\n"
                   "[1](#_toc123)[2](#figure-1-a)[3](#anchor)\n"});
  cases.push_back({"untargeted bookmark writes nothing", {P({anchor("x"), T("a")})}, {}, "a\n"});
  // The heading already has a slug of its own, so a bookmark inside it points there and needs no
  // extra tag.
  cases.push_back({"anchor inline in a heading", {H(2, {anchor("h"), T("Head")}), P({internal("h", {T("h")})})}, {},
                   "## Head\n\n[h](#head)\n"});
  // The only link to b is in a note that is written after the body, so link targets have to be
  // collected before the body is written.
  cases.push_back({"link from a footnote to the body",
                   {P({anchor("b"), T("body"), ref("n")})}, {note("n", {P({internal("b", {T("back")})})})},
                   "<a id=\"b\"></a>body[^1]\n\n[^1]: [back](#b)\n"});
  // A bookmark on the heading itself therefore has no target, and its link is reduced to plain
  // text. The bookmark inside the heading still works, because it gets a tag of its own.
  cases.push_back({"headings in notes are not slugged",
                   {H(1, {T("Top")}), P({ref("n"), internal("nh", {T("x")}), internal("na", {T("y")})})},
                   {note("n", {H(1, {anchor("na"), T("Top")}, "nh")})},
                   "# Top\n\n[^1]x[y](#na)\n\n[^1]: # <a id=\"na\"></a>Top\n"});
  // The nested heading comes first in reading order and takes the slug a, leaving a-1 for the one
  // after the list.
  cases.push_back({"heading in a list item, in document order",
                   {list(MK::Bullet, 1, {item({H(1, {T("A")})})}), H(1, {T("A")}, "second"),
                    P({internal("second", {T("s")})})},
                   {}, "- # A\n\n# A\n\n[s](#a-1)\n"});
  // Headings and bookmarks share one set of used names. The bookmark's fallback name is already
  // taken by the heading, so it gets a suffix.
  cases.push_back({"bookmark slug taken by a heading",
                   {H(1, {T("anchor")}), P({anchor("日本"), T("x"), internal("日本", {T("j")})})}, {},
                   "# anchor\n\n<a id=\"anchor-1\"></a>x[j](#anchor-1)\n"});
  for (const auto& c : cases) EXPECT_EQ(render(c.blocks, c.notes), c.expect) << c.name;

  struct Slug { std::string text, slug; };
  // Each space becomes a hyphen with no merging, while a tab is removed. Lower-casing follows
  // Unicode, so one letter can turn into two code points. Combining marks and digits of other
  // scripts are kept.
  for (const auto& c : std::vector<Slug>{{"Hello  World", "hello--world"}, {"a-b_c", "a-b_c"},
                                         {"Ǆemal", "ǆemal"}, {"İ", "i̇"}, {"x\ty", "xy"}, {"C++ & C#", "c--c"},
                                         {"n\u0301", "n\u0301"}, {"٣ four", "٣-four"}})
    EXPECT_EQ(md::anchors::gfm_slug(c.text), c.slug) << c.text;
  // Keeps state between calls, so the order matters: x-1 is handed out as a name in its own right,
  // which makes the second x skip to x-2 and the third to x-3.
  md::anchors::UsedSlugs used;
  EXPECT_EQ(used.unique("x"), "x");
  EXPECT_EQ(used.unique("x-1"), "x-1");
  EXPECT_EQ(used.unique("x"), "x-2");
  EXPECT_EQ(used.unique("x"), "x-3");
}
