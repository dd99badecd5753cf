// The HTML subset: element -> tree tables, the tag scanner, and the streaming helpers.
#include <gtest/gtest.h>

#include "dump.hpp"
#include "md/html.hpp"
#include "md/parse.hpp"

namespace {

using Case = md_test::TreeCase;
// Checks HTML support at two levels. The table sends each snippet through the full parser and
// compares the dumped tree as text, so a mismatch can come from the tag scanner, the parser or the
// dump format. The later tests call the md::html helpers directly: the scanner, the stream checks
// that tell which element a line leaves open, and the search for a matching close tag. The last
// test plays two ways of doing that search against each other on generated text.
class HtmlCases : public testing::TestWithParam<Case> {};
TEST_P(HtmlCases, ParsesTo) { EXPECT_EQ(md_test::parse_dump(GetParam().md), GetParam().tree); }

// Trees are compared as exact text, so the split into text runs counts: a dropped span tag,
// comment or script still leaves two runs around it. In the table case the first row becomes the
// header although it is built from td, the empty tr adds no row, and alignment follows the header
// cells, giving R and N despite the centred cell below.
const Case kCases[] = {
    {"div_align_center", "<div align=\"center\">Hello</div>", R"x(aligned[C](p("Hello")))x"},
    {"div_plain", "<div>Hello</div>", R"x(p("Hello"))x"},
    {"center_element", "<center>x</center>", R"x(aligned[C](p("x")))x"},
    {"style_text_align", "<p style=\"text-align: right\">x</p>", R"x(aligned[R](p("x")))x"},
    {"p_over_four_lines", "<p>\na\nb\n</p> hidden\nafter", R"x(p("a b") p("after"))x"},
    {"ol_start", "<ol start=\"3\"><li>a</li><li>b</li></ol>", R"x(ol3(li(p("a")) li(p("b"))))x"},
    {"ol_bad_start", "<ol start=\"x\"><li>a</li></ol>", R"x(ol1(li(p("a"))))x"},
    {"ul", "<ul><li>a</li></ul>", R"x(ul(li(p("a"))))x"},
    {"table_td_header_and_align",
     "<table><tr><td align=\"right\">h</td><td>i</td></tr><tr></tr>"
     "<tr><td align=\"center\">1</td><th>2</th></tr></table>",
     R"x(table[RN](("h"|"i") ("1"|"2")))x"},
    {"pre_code_lang", "<pre><code class=\"hl language-python\">x &lt; 1\n</code></pre>",
     R"x(code[python]"x < 1")x"},
    {"pre_lang_prefix", "<pre><code class='lang-go'>a</code></pre>", R"x(code[go]"a")x"},
    {"details_open", "<details open><summary>More</summary>\nBody\n</details>",
     R"x(details[open]("More")(p("Body")))x"},
    {"details_no_summary", "<details>\nAll body\n</details>", R"x(details()(p("All body")))x"},
    {"details_unclosed_summary", "<details><summary>Sum\n</details>", R"x(details("Sum")())x"},
    {"inline_bold", "a <b>bold</b> c", R"x(p("a " strong("bold") " c"))x"},
    {"inline_span", "a <span class=x>in</span> c", R"x(p("a " "in" " c"))x"},
    {"inline_unclosed_span", "a <span>rest", R"x(p("a " "rest"))x"},
    {"inline_code_raw", "x <code>a &amp; <i>b</i></code>", R"x(p("x " code"a &amp; b"))x"},
    {"inline_href_decoded", "<a href=\"?a=1&amp;b=2\">l</a>", R"x(p(link[?a=1&b=2]("l")))x"},
    {"inline_kbd_sub_sup", "<kbd>C</kbd><sub>2</sub><sup>n</sup>",
     R"x(p(kbd("C") sub("2") sup("n")))x"},
    {"inline_u_del_em", "<u>a</u><del>b</del><em>c</em>", R"x(p(u("a") del("b") em("c")))x"},
    {"inline_br", "a<br>b<br/>c", R"x(p("a" br "b" br "c"))x"},
    {"script_block", "<script>\nalert(1)\n</script>\ntext", R"x(p("text"))x"},
    {"script_inline", "a <script>x()</script>b", R"x(p("a " "b"))x"},
    {"closing_div_alone", "</div>\ntext", R"x(p("text"))x"},
    {"img_inline", "see <img src=\"p.png\" alt=\"A\">", R"x(p("see " img[p.png]"A"))x"},
    {"img_srcset", "<img srcset=\"a.png 1x, b.png 2x\">", R"x(p(img[a.png 1x, b.png 2x]""))x"},
    {"comment_block", "<!-- a\nb -->\ntext", R"x(p("text"))x"},
    {"comment_inline", "a <!-- c --> b", R"x(p("a " " b"))x"},
    {"comment_inline_unclosed_is_text", "a <!-- b", R"x(p("a <!-- b"))x"},
    {"comment_block_unclosed_is_text", "<!-- a\n\nb", R"x(p("<!-- a") p("b"))x"},
    {"nested_divs_one_line", "<div><div>x</div></div>", R"x(p("x"))x"},
    {"hr_block", "<hr> ignored\nafter", R"x(hr p("after"))x"},
    {"h2_element", "<h2>Title <i>x</i></h2>", R"x(h2("Title " em("x")))x"},
    {"dt_dd", "<dt>T</dt>\n<dd>D</dd>", R"x(p(strong("T")) quote(p("D")))x"},
    {"tag_over_two_lines", "<div\nalign=\"right\">x</div>", R"x(aligned[R](p("x")))x"},
    {"autolink_not_a_tag", "<https://e.x/a>", R"x(p(link[https://e.x/a]("https://e.x/a")))x"},
    // An unclosed "<" keeps the text after it.
    {"unclosed_lt_keeps_text", "a <b class=\"x rest of line", "p(\"a <b class=\"x rest of line\")"},
    {"lt_letter_no_gt", "if a <b then c", R"x(p("if a <b then c"))x"},
    {"unclosed_block_div", "<div class=x\nmore text", R"x(p("<div class=x more text"))x"},
};
// The lambda turns the case name into the test name, so names must be unique within the table and
// hold only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Md, HtmlCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlNesting, InlineElementsStopAtDepthLimit) {
  // The nesting is far beyond the limit, so a parser that recursed once per tag would risk running
  // out of stack here.
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "<b>";
  s += "x";
  for (int i = 0; i < 100000; ++i) s += "</b>";
  auto doc = md::parse::parse("a " + s);
  ASSERT_EQ(doc.size(), 1u);
  // Bounded: at most 25 Strong levels before the tags become text.
  std::string tree = md_test::dump(doc);
  // Each Strong level prints one "strong(" in the dump, so counting that substring gives the depth
  // reached.
  size_t strongs = 0;
  for (size_t p = tree.find("strong("); p != std::string::npos; p = tree.find("strong(", p + 1))
    ++strongs;
  EXPECT_LE(strongs, 26u);
  // The lower bound fails if the tags are turned into text too early; the upper one fails if depth
  // follows the input.
  EXPECT_GE(strongs, 20u);
}

// Reaching the last line is the main check: 3000 open blocks must not exhaust the stack. The shape
// of the tree beyond the limit is left open.
TEST(HtmlNesting, BlockElementsStopAtDepthLimit) {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "<div>\n";
  s += "x\n";
  for (int i = 0; i < 3000; ++i) s += "</div>\n";
  auto doc = md::parse::parse(s);
  EXPECT_FALSE(doc.empty());
}

TEST(HtmlTag, Scanner) {
  std::string src = "<A Href='x' data-x=1 disabled/>";
  auto t = md::html::tag_at(src, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "a");
  EXPECT_TRUE(t->self_closing);
  // Tag and attribute names come back in lower case, the slash before ">" does not stick to the
  // last name, and an attribute without a value gets an empty one.
  ASSERT_EQ(t->attrs.size(), 3u);
  EXPECT_EQ(t->attrs[0].first, "href");
  EXPECT_EQ(t->attrs[1].second, "1");
  EXPECT_EQ(t->attrs[2].second, "");
  // The end is the offset just past ">", so a caller can go on scanning from it.
  EXPECT_EQ(t->end, src.size());
  // A name must start with a letter directly after "<", and the tag must be finished. In the last
  // of these four, the ">" lies inside an open quote and so does not end the tag.
  EXPECT_FALSE(md::html::tag_at("<1a>", 0));
  EXPECT_FALSE(md::html::tag_at("< a>", 0));
  EXPECT_FALSE(md::html::tag_at("<a", 0));
  EXPECT_FALSE(md::html::tag_at("<a href=\"x>", 0));
  auto c = md::html::tag_at("</DIV >", 0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->closing);
  // Only complete tags are removed: the character reference stays undecoded, and "<c" stays
  // because it has no ">".
  EXPECT_EQ(md::html::strip_tags("a<b>b</b> &amp; <c"), "ab &amp; <c");
}

// The returned name is the key to pass to closes_element later. There is no value when the line
// closes the element itself, or for img and span; an open comment goes by the name "!--".
TEST(HtmlStream, OpensAndCloses) {
  EXPECT_EQ(md::html::opens_element("<details>"), "details");
  EXPECT_TRUE(md::html::closes_element("</DETAILS>", "details"));
  EXPECT_EQ(md::html::opens_element("<div>x</div>"), std::nullopt);
  EXPECT_EQ(md::html::opens_element("<!-- open"), "!--");
  EXPECT_EQ(md::html::opens_element("<!-- done -->"), std::nullopt);
  EXPECT_EQ(md::html::opens_element("<img src=x>"), std::nullopt);
  EXPECT_EQ(md::html::opens_element("<span>"), std::nullopt);
  EXPECT_EQ(md::html::opens_element("<div"), "div");  // the tag goes on on the next line
  EXPECT_TRUE(md::html::closes_element("a -->", "!--"));
}

TEST(HtmlHelpers, CloseOfCountsNesting) {
  std::string t = "<div><div>x</div></div>";
  // Offset 5 is just past the outer open tag. The inner div opens there and closes at 11, so the
  // match is the second close tag, which starts at 17.
  auto c = md::html::close_of(t, 5, "div");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 17u);
  auto els = md::html::elements_named("<li>a<li>b</li>", "li");
  // The first item is never closed: its content runs to the next tag.
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].second, "a");
  EXPECT_EQ(els[1].second, "b");
  // The attribute value matches in any case, while a style without text-align gives no alignment
  // at all.
  EXPECT_EQ(md::html::align_of({{"align", "LEFT"}}, "p"), md::ast::Align::Left);
  EXPECT_EQ(md::html::align_of({{"style", "color: red"}}, "p"), std::nullopt);
}

}  // namespace

namespace {

// The tag index must answer exactly as the plain forward search, on texts full of nested,
// unclosed, self-closing and broken tags.
TEST(HtmlTagIndex, AgreesWithForwardSearch) {
  // Some pieces are broken on purpose. After "<a href='" the following pieces belong to the
  // attribute value until a quote turns up, and "<b" may or may not be completed by what comes
  // next.
  const char* pieces[] = {"<b>", "</b>", "<i>", "</i>", "<b/>", "x", " ", "<b", "</B>",
                          "<a href='", "'>", "<br>", "<!--", "-->", "<B class=x>"};
  // A fixed seed makes every run build the same texts. It is not reset between rounds, so the
  // rounds go on along one sequence.
  uint32_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = 0; k < 40; ++k) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step gives
      // 7 * 1664525 + 1013904223 = 1025555898; shifted right by 8 that is 4006077, and modulo 15
      // it picks piece 12, "<!--". The shift skips the low bits, which repeat after short periods.
      seed = seed * 1664525 + 1013904223;
      text += pieces[(seed >> 8) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    md::html::TagIndex index(text);
    // Moving on by one character, not to the end of the tag, also asks about a "<" inside a quoted
    // value or a comment.
    for (size_t p = text.find('<'); p != std::string::npos; p = text.find('<', p + 1)) {
      auto tag = md::html::tag_at(text, p);
      if (!tag || tag->closing) continue;
      EXPECT_EQ(index.close_of_tag(*tag), md::html::close_of(text, tag->end, tag->name))
          << text << " at " << p;
    }
  }
}

}  // namespace
