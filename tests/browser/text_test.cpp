/*
 * Checks how HTML pages are reduced to one line of text and how search hits are laid out as text.
 * The page reduction is tested twice, first against a fixed table and then against a reference
 * made of four regular expressions, fed with seeded random markup. The reference ends in the
 * library's own unescape and collapse, so a mistake in those two would show on both sides. Fixed
 * strings therefore pin these helpers on their own.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <string>
#include <vector>

#include "browser/search.hpp"
#include "browser/text.hpp"

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(HtmlToText, ReducesPagesToOneLine) {
  // Entities are decoded after the tags are gone, which is why "&lt;b&gt;" comes out as a visible
  // "<b>". In "a &amp;lt; b" the decoded ampersand takes part in a second decoding and ends as
  // "<". An unclosed script loses only its tag and keeps its text.
  const std::vector<Case> cases = {
      {"", ""},
      {"<p>Hello</p><p>World</p>", "Hello World"},
      {"A<br>B", "A B"},
      {"A<br/>B", "A B"},
      {"AB<!-- note -->C", "AB C"},
      // A dropped block ends at the first closing tag of any dropped kind.
      {"x<script>var a='</style>';</script>y", "x '; y"},
      {"<SCRIPT type=x>1</SCRIPT>ok", "ok"},
      {"<script>never closed <b>text</b>", "never closed text"},
      {"<head><title>T</title><style>x</style></head><p>Body</p>", "Body"},
      {"a &amp;lt; b", "a < b"},
      {"5&nbsp;&ndash;&nbsp;6", "5 - 6"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"<ul><li>one</li><li>two</li></ul>\n\n<div\nclass=x>three</DIV>", "one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::html_to_text(c.in), c.out) << c.in;
}

// The reduction written as the four regular expressions it stands for, applied in order:
// the scans must agree with it on any markup, broken or not.
std::string reference_html_to_text(std::string_view html) {
  // RE2 has no back-references, so the closing name cannot be tied to the opening one. The opening
  // name has no word boundary either: "<header>" matches as "<head" followed by "er" and starts a
  // dropped block, while "</header>" does not end one.
  static const RE2 blocks(
      "(?is)<(script|style|noscript|iframe|object|embed|head|template|svg)[^>]*>.*?"
      "</(script|style|noscript|iframe|object|embed|head|template|svg)>");
  static const RE2 comments("(?s)<!--.*?-->");
  static const RE2 block_ends(
      "(?i)</(p|div|h1|h2|h3|h4|h5|h6|li|tr|section|article|aside|footer|header|table|ul|ol|blockquote|pre|br)>");
  // At least one character must stand between the brackets, so "<>" stays in the text.
  static const RE2 tags("(?s)<[^>]+>");
  std::string s(html);
  // The order matters. Blocks go before comments, so a "<!--" inside a dropped script cannot
  // swallow text after it. Tags go last, because that pattern would eat the markers the earlier
  // ones look for.
  RE2::GlobalReplace(&s, blocks, " ");
  RE2::GlobalReplace(&s, comments, " ");
  RE2::GlobalReplace(&s, block_ends, "\n");
  RE2::GlobalReplace(&s, tags, " ");
  return browser::collapse(browser::unescape(s));
}

TEST(HtmlToText, AgreesWithTheRegularExpressionsOnRandomMarkup) {
  // Several names are prefixes of others ("Head" and "header", "p" and "pre"), which tries the
  // scans where a name match ends too early or too late.
  const std::vector<std::string> pieces = {
      "<", ">", "</", "<!--", "-->", "script", "STYLE", "Head", "header", "svg", "p", "pre", "PRE", "br", "div",
      "li", "x", " ", "\n", "\t", "&amp;", "&lt;", "&nbsp;", "\u00e9", "\u00a0", "\u2003", "=", "\"", "/", "-"};
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // fails again on the next run.
  std::mt19937 rng(6266);
  for (int round = 0; round < 20000; ++round) {
    std::string html;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) html += pieces[rng() % pieces.size()];
    ASSERT_EQ(browser::html_to_text(html), reference_html_to_text(html)) << html;
  }
}

TEST(TextHelpers, StripUnescapeCollapseTruncate) {
  // Each tag leaves one space and nothing is collapsed, hence the blanks on both sides.
  EXPECT_EQ(browser::strip_tags("<b>a</b>"), " a ");
  EXPECT_EQ(browser::collapse(browser::strip_tags("<b>a</b>")), "a");
  EXPECT_EQ(browser::strip_tags("<i>&amp;</i>"), " & ");
  for (const char* kept : {"&AMP;", "&hellip;", "&#8217;", "&apos;"}) EXPECT_EQ(browser::unescape(kept), kept);
  EXPECT_EQ(browser::unescape("&quot;&#39;&#x27;&mdash;&#47;&gt;"), "\"''-/>");
  EXPECT_EQ(browser::collapse("\t a\nb  "), "a b");
  EXPECT_EQ(browser::collapse("   "), "");
  // No-break and ideographic spaces are white space too.
  EXPECT_EQ(browser::collapse("a\u00a0\u3000b\u2028"), "a b");
  // The limit counts characters, not bytes: the three kept here take four bytes. The ellipsis
  // comes on top of the limit, so a limit of 0 still gives one character unless the text is empty.
  EXPECT_EQ(browser::truncate("h\u00e9llo", 3), "h\u00e9l\u2026");
  EXPECT_EQ(browser::truncate("abc", 3), "abc");
  EXPECT_EQ(browser::truncate("abc", 0), "\u2026");
  EXPECT_EQ(browser::truncate("", 0), "");
}

std::vector<browser::SearchResult> hits(size_t n) {
  std::vector<browser::SearchResult> out;
  for (size_t i = 1; i <= n; ++i)
    out.push_back({"T" + std::to_string(i), "https://e.test/" + std::to_string(i), "s" + std::to_string(i)});
  return out;
}

TEST(SearchResultText, HeadingAndHits) {
  EXPECT_EQ(browser::format_search_results("q", "ddg", {}), "Search results for \"q\" (engine: ddg, 0 of 0):\n");

  std::string twelve = browser::format_search_results("q", "ddg", hits(12));
  // The heading gives shown and found hits, and the list stops at eight.
  EXPECT_TRUE(twelve.starts_with("Search results for \"q\" (engine: ddg, 8 of 12):\n1. T1\n   URL: https://e.test/1\n   s1\n"));
  EXPECT_NE(twelve.find("8. T8\n   URL: https://e.test/8\n   s8\n"), std::string::npos);
  EXPECT_EQ(twelve.find("9. T9"), std::string::npos);
  EXPECT_TRUE(twelve.ends_with("s8\n"));

  std::string persian = "\u06a9\u062a\u0627\u0628\u200c\u0647\u0627";
  EXPECT_EQ(browser::format_search_results("say \"hi\"\\", "e", {}),
            "Search results for \"say \\\"hi\\\"\\\\\" (engine: e, 0 of 0):\n");
  EXPECT_EQ(browser::format_search_results(persian, "e", {}),
            "Search results for \"\u06a9\u062a\u0627\u0628\\u{200c}\u0647\u0627\" (engine: e, 0 of 0):\n");

  std::string long_snippet(200, 'x');
  // An empty snippet gives no line at all, and a long one is cut to 180 characters without an
  // ellipsis.
  EXPECT_EQ(browser::format_search_results("q", "e", {{"A", "u", ""}, {"B", "v", long_snippet}}),
            "Search results for \"q\" (engine: e, 2 of 2):\n1. A\n   URL: u\n2. B\n   URL: v\n   " +
                std::string(180, 'x') + "\n");
}

TEST(SearchResultText, JsonFormKeepsEveryKeyInOrder) {
  EXPECT_EQ(browser::to_json({"", "u", ""}).dump(), R"({"title":"","url":"u","snippet":""})");
}

}  // namespace
