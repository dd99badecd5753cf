// Inline content, character references and definitions: Markdown -> tree tables.
#include <gtest/gtest.h>

#include "dump.hpp"
#include "md/entity.hpp"
#include "md/parse.hpp"

namespace {

using Case = md_test::TreeCase;

// Checks inline parsing and link and footnote definitions by comparing dumped trees with expected
// text. One table covers constructs inside a paragraph, a second one covers definitions, whose
// effect reaches across the whole document. Separate tests push nesting past its limit, pass
// definitions from one piece of text to another through Defs, and call the character reference
// decoder directly.
class InlineCases : public testing::TestWithParam<Case> {};
TEST_P(InlineCases, ParsesTo) { EXPECT_EQ(md_test::parse_dump(GetParam().md), GetParam().tree); }

// Many cases pin down what stays plain text: prices, undefined references, a lone tilde pair,
// unknown emoji names. Delimiters that find no partner appear in the tree as literal characters,
// so "**foo*" keeps one star in front of the emphasis. The bare_www case needs the longer raw
// string delimiter, since its tree contains a closing parenthesis followed by a quote, which would
// end a plain raw string.
const Case kInline[] = {
    {"hard_break_two_spaces", "a  \nb", R"(p("a" br "b"))"},
    {"soft_break_one_space", "a \nb", R"(p("a b"))"},
    {"backslash_break", "a\\\nb", R"(p("a" br "b"))"},
    {"escaped_star", "\\*not em\\*", R"(p("*not em*"))"},
    {"backslash_letter_kept", "a\\b", R"(p("a\b"))"},
    {"code_span_unbalanced", "``a`b`", R"(p("`" code"a" "b`"))"},
    {"code_span_keeps_newline", "`a\nb`", R"(p(code"a\nb"))"},
    {"code_span_trimmed_no_decode", "`  &amp; `", R"(p(code"&amp;"))"},
    {"price_not_math", "costs $5 and $ 6", R"(p("costs $5 and $ 6"))"},
    {"price_closing_after_space", "$5 or $", R"(p("$5 or $"))"},
    {"inline_math", "so $x^2$ ok", R"(p("so " math"x^2" " ok"))"},
    {"spaced_star_emphasis", "x * 3 * y", R"(p("x " em(" 3 ") " y"))"},
    {"underscore_in_identifier", "snake_case_name", R"(p("snake_case_name"))"},
    {"underscore_emphasis", "_word_ end", R"(p(em("word") " end"))"},
    {"unclosed_double_star", "**foo*", R"(p("*" em("foo")))"},
    {"triple_stars", "***p***", R"(p(strong("*p") "*"))"},
    {"emph_around_strong", "*a **b** c*", R"(p(em("a " strong("b") " c")))"},
    {"double_underscore", "__b__", R"(p(strong("b")))"},
    {"strike", "~~x~~ ~y~", R"(p(del("x") " ~y~"))"},
    {"inline_link_title_dropped", "[t](http://u \"T\")", R"(p(link[http://u]("t")))"},
    {"reference_link_undefined", "[t][nope]", R"(p("[t][nope]"))"},
    {"reference_link", "[t][x]\n\n[X]: http://x \"Title\"", R"(p(link[http://x]("t")))"},
    {"footnote_undefined", "see [^n]", R"(p("see [^n]"))"},
    {"autolink_mailto", "<mailto:a@b.c>", R"(p(link[mailto:a@b.c]("a@b.c")))"},
    {"autolink_https", "<https://x.y/z>", R"(p(link[https://x.y/z]("https://x.y/z")))"},
    {"autolink_other_scheme", "<ftp://x>", R"(p("<ftp://x>"))"},
    {"bare_url_full_stop", "go to https://a.b/c.", R"(p("go to " link[https://a.b/c]("https://a.b/c") "."))"},
    {"bare_url_after_letter", "xhttps://a.b", R"(p("xhttps://a.b"))"},
    {"bare_www", "(www.x.org)", R"x(p("(" link[https://www.x.org]("www.x.org") ")"))x"},
    {"emoji", ":smile: :nope: :+1:", "p(\"\xF0\x9F\x98\x84 :nope: \xF0\x9F\x91\x8D\")"},
    {"emoji_closing_colon_reused", "a:b:smile:", "p(\"a:b\xF0\x9F\x98\x84\")"},
    {"entity_once", "&amp;lt;", R"(p("&lt;"))"},
    {"entity_hex_emoji", "&#x1F600;", "p(\"\xF0\x9F\x98\x80\")"},
    {"entity_surrogate", "&#xD800;", R"(p("&#xD800;"))"},
    {"entity_long_name", "&abcdefghijkl;", R"(p("&abcdefghijkl;"))"},
    {"entity_shy", "a&shy;b", R"(p("ab"))"},
    {"escaped_amp_still_decoded", "\\&amp;", R"(p("&"))"},
    {"image_inline", "![alt](pic.png 'Cap')", R"(p(img[pic.png|Cap]"alt"))"},
    {"image_empty_parens", "![a]()", R"(p(img[]"a"))"},
    {"image_shortcut_undefined", "![a] b", R"(p("![a] b"))"},
    {"image_reference", "![A]\n\n[a]: /p.png", R"(p(img[/p.png]"A"))"},
    {"link_around_image", "[![i](p.png)](http://h)", R"(p(link[http://h](img[p.png]"i")))"},
    {"nested_brackets", "[a [b] c](u)", R"(p(link[u]("a [b] c")))"},
};
// GoogleTest needs these names to be unique within the table and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Md, InlineCases, testing::ValuesIn(kInline),
                         [](const auto& info) { return std::string(info.param.name); });

// Link content is parsed one level deeper; at depth 32 emphasis delimiters are text.
TEST(InlineDepth, EmphasisStopsAtDepthLimit) {
  // Wraps the emphasis in the given number of links, so nest(2) parses "[[*x*](u)](u)" and reaches
  // the stars at depth 2.
  auto nest = [](int links) {
    std::string s = "*x*";
    for (int i = 0; i < links; ++i) s = "[" + s + "](u)";
    return md_test::parse_dump(s);
  };
  EXPECT_NE(nest(31).find("em(\"x\")"), std::string::npos);
  std::string deep = nest(32);
  EXPECT_EQ(deep.find("em("), std::string::npos);
  // Not finding "em(" would also hold if the text had been lost, so this checks that the stars
  // survive as characters.
  EXPECT_NE(deep.find("\"*x*\""), std::string::npos) << deep;
}

TEST(InlineDepth, DeeplyNestedBracketsAndStarsDoNotOverflow) {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "[*_~~";
  // The closing half mirrors the opening order, so every delimiter has a possible partner and the
  // input invites 20000 levels of nesting.
  for (int i = 0; i < 20000; ++i) s += "~~_*](u)";
  auto doc = md::parse::parse(s);
  EXPECT_EQ(doc.size(), 1u);
}

struct DefCase {
  const char* name;
  std::string md;
  std::string tree;
};
// GoogleTest finds this overload through the namespace of DefCase. Without it a failure would
// print the raw bytes of the struct.
void PrintTo(const DefCase& c, std::ostream* os) { *os << c.name; }
class DefCases : public testing::TestWithParam<DefCase> {};
TEST_P(DefCases, ParsesTo) { EXPECT_EQ(md_test::parse_dump(GetParam().md), GetParam().tree); }

// A definition applies to text before and after it, and its own line leaves the output. Link
// labels ignore case but not inner spacing. For links the last definition wins, while repeated
// footnotes are both listed. Footnotes print at the end even when nothing refers to them. Inside a
// fence or a quote the line is ordinary content.
const DefCase kDefs[] = {
    {"definition_after_use", "[x]\n\n[x]: http://a", R"(p(link[http://a]("x")))"},
    {"definition_below_paragraph_line", "see [x]\n[x]: http://a", R"(p("see " link[http://a]("x")))"},
    {"later_definition_wins", "[x]\n[x]: http://1\n[x]: http://2", R"(p(link[http://2]("x")))"},
    {"title_forms", "![a][x]\n[x]: u (T1)", R"(p(img[u|T1]"a"))"},
    {"title_apostrophes", "![a][x]\n[x]: u 'T2'", R"(p(img[u|T2]"a"))"},
    {"angle_url_kept", "[a][x]\n[x]: <u>", R"(p(link[<u>]("a")))"},
    {"label_case_insensitive", "[ABC]\n[abc]: u", R"(p(link[u]("ABC")))"},
    {"label_inner_spaces_exact", "[a b]\n[a  b]: u", R"(p("[a b]"))"},
    {"footnote_two_paragraphs", "x[^1]\n\n[^1]: one\n\n    two",
     R"(p("x" fn"1") footnotes(1:(p("one") p("two"))))"},
    {"footnote_body_ends_at_unindented", "x[^1]\n\n[^1]: one\n\nafter",
     R"(p("x" fn"1") p("after") footnotes(1:(p("one"))))"},
    {"footnote_twice", "[^a]\n[^a]: one\n[^a]: two",
     R"(p(fn"a") footnotes(a:(p("one")) a:(p("two"))))"},
    {"definition_in_fence_stays", "```\n[x]: u\n```", R"(code[]"[x]: u")"},
    {"definition_in_quote_stays", "> [x]: u", R"(quote(p("[x]: u")))"},
    {"footnotes_without_refs", "text\n[^n]: note", R"(p("text") footnotes(n:(p("note"))))"},
    {"empty_url_stays", "[x]:", R"(p("[x]:"))"},
};
INSTANTIATE_TEST_SUITE_P(Md, DefCases, testing::ValuesIn(kDefs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Defs, EarlierChunkLabelsResolveWithoutSection) {
  md::parse::Defs known = md::parse::scan_defs("[^n]: note\n[l]: http://l\n");
  EXPECT_EQ(known.footnotes.count("n"), 1u);
  // The text itself defines nothing; both labels resolve only through the definitions passed in.
  // The upper-case label finds "n" and is dumped that way, and no footnotes section is added for
  // notes that came from elsewhere.
  auto doc = md::parse::parse_with("see[^N] [l]", known);
  EXPECT_EQ(md_test::dump(doc), R"(p("see" fn"n" " " link[http://l]("l")))");
}

TEST(Defs, MergeReplacesLinks) {
  md::parse::Defs a = md::parse::scan_defs("[x]: http://1");
  // The argument wins where both sides define a label, which matches the rule that a later
  // definition replaces an earlier one. Labels found only in the argument are added.
  a.merge(md::parse::scan_defs("[x]: http://2\n[^f]: y"));
  EXPECT_EQ(a.links.at("x").first, "http://2");
  EXPECT_EQ(a.footnotes.count("f"), 1u);
}

TEST(Defs, ScanIgnoresFrontMatter) {
  // The definition sits between the two "---" lines at the very start, so it counts as metadata
  // and must not become a link.
  EXPECT_TRUE(md::parse::scan_defs("---\n[x]: http://a\n---\ntext").empty());
}

TEST(Entity, Decode) {
  // The hex marker may be x or X. An unknown name and a bare "&" pass through unchanged.
  EXPECT_EQ(md::entity::decode("a &lt; b &gt; &#65;&#x42;&#X43; &nope; &"), "a < b > ABC &nope; &");
  EXPECT_EQ(md::entity::decode("&#+66;"), "B");
  // 0x110000 is one past the last Unicode code point, 0x10FFFF. The decimal number on the next
  // line does not even fit in 32 bits. Both stay as written.
  EXPECT_EQ(md::entity::decode("&#x110000;"), "&#x110000;");
  EXPECT_EQ(md::entity::decode("&#99999999999;"), "&#99999999999;");
  // The expected string is built with an explicit length, because a plain literal would end at its
  // zero byte and compare as empty.
  EXPECT_EQ(md::entity::decode("&#0;"), std::string(1, '\0'));
  // Names are case-sensitive: the capital gives U+0394 and the small letter U+03B4.
  EXPECT_EQ(md::entity::decode("&Delta;&delta;"), "\xCE\x94\xCE\xB4");
}

}  // namespace
