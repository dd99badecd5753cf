// The search answer readers over hand-written pages (search_pages/) and small JSON and text
// answers: which hits come out, in which order, and when nothing does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/search_parsers.hpp"
#include "core/json.hpp"
#include "test_support.hpp"

namespace {

using browser::SearchResult;
using Hits = std::vector<SearchResult>;

std::string page(const std::string& name) { return testing_support::read_file(std::string(TOLVANE_TEST_DATA) + "/search_pages/" + name); }

// The two ASSERTs guard the dereference and the indexing below. They leave only this helper, so a
// test goes on with its next check after a mismatch.
void expect_hits(const std::optional<Hits>& got, const Hits& want) {
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Adds the index to the failure output, as the three comparisons would look alike for every
    // hit.
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].title, want[i].title);
    EXPECT_EQ((*got)[i].url, want[i].url);
    EXPECT_EQ((*got)[i].snippet, want[i].snippet);
  }
}

TEST(BingFeed, KeepsAbsoluteLowerCaseLinksAndCleansTwice) {
  // The relative and the upper-case-scheme items are skipped; the item without title and
  // description still counts; escaped markup stays as text and "&amp;amp;" ends as "&".
  expect_hits(browser::parse_bing_rss(page("bing_feed.xml")),
              {{"", "https://bare.example/", ""},
               {"Fish & Chips", "https://food.example/fish?a=1&b=2", "<b>Crispy</b> and hot"},
               {"Upper tags", "http://upper.example/x", "Loud"}});
  // When every item is skipped the result is no value rather than an empty list. The parsers here
  // share this rule, which lets a caller treat "nothing found" and "not readable" alike.
  EXPECT_FALSE(browser::parse_bing_rss("<item><title>t</title><link>/relative/path</link></item>"));
  EXPECT_FALSE(browser::parse_bing_rss("<html>not a feed</html>"));
}

TEST(BingPage, AddressFromRedirectElseCite) {
  expect_hits(browser::parse_bing_html(page("bing_page.html")),
              {{"Example & Co", "https://example.com/page?a=1", "First snippet - here"},
               {"Files", "https://files.example.com", "From the cite"},
               {"Plain", "http://cited.example/path", "Cite keeps its scheme"},
               {"Joined", "https://news.example", "Breadcrumb"},
               {"Padded", "https://example.com/page?a=1", "padding kept"}});
  // Without a cite the hit is dropped, although its href is a complete address: a plain href is
  // not used as the source.
  EXPECT_FALSE(browser::parse_bing_html("<li class=\"b_algo\"><h2><a href=\"https://x.example/\">T</a></h2></li>"));
}

TEST(BingPage, RedirectsThatDoNotDecodeFallBackToCite) {
  // The target follows "a1" as URL-safe base64 without padding. The first link has 24 characters
  // there, a multiple of four, so nothing is added; the second has 26, so two "=" bring it to 28.
  // Its parameter ends at the "&", which the page writes as "&amp;".
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"u=a1aHR0cHM6Ly9hLmV4YW1wbGUv", "https://a.example/"},  // no padding needed, end of text
      {"u=a1aHR0cHM6Ly9hLmV4YW1wbGUvYQ&amp;x", "https://a.example/a"},  // "==" added
      {"u=a1aHR0cHM6Ly9hLmV4YW1wbGUvYR", "https://cite.example"},  // unused bits not zero
      {"u=a1aHR0cHM6Ly9h+mV4", "https://cite.example"},           // "+" is not URL-safe
      {"u=a1IGh0dHBzOi8vYi5leGFtcGxlLyA", "https://b.example/"},  // " https://b.example/ " trimmed
      {"u=a1_w", "https://cite.example"},                         // not UTF-8
      {"u=a1", "https://cite.example"},                           // nothing encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::string html = std::string("<li class=\"b_algo\"><h2><a href=\"https://www.bing.com/ck/a?") + c.link +
                       "\">T</a></h2><cite>cite.example › x</cite></li>";
    auto hits = browser::parse_bing_html(html);
    // A hit must come out in each case; a bad redirect costs the exact address, not the hit.
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->at(0).url, c.want);
  }
}

TEST(BingPage, FiftyHitsAllKept) {
  std::string html = "<ol>";
  for (int i = 0; i < 50; ++i)
    html += "<li class=\"b_algo\"><h2><a href=\"https://h.example/" + std::to_string(i) + "\">Hit " +
            std::to_string(i) + "</a></h2><cite>h" + std::to_string(i) + ".example</cite><p>s</p></li>";
  // The parser sets no limit of its own, so any shortening is left to its callers.
  auto hits = browser::parse_bing_html(html + "</ol>");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 50u);
  EXPECT_EQ(hits->at(49).url, "https://h49.example");
  EXPECT_EQ(hits->at(49).title, "Hit 49");
}

TEST(DuckDuckGoLite, OwnLinksShiftThePairingAndChallengeGivesNothing) {
  // The sponsored link is the service's own and takes no snippet: the third link gets the
  // second snippet; the image-only link has no title; href before rel is not a result link.
  expect_hits(browser::parse_ddg_lite(page("ddg_lite.html"), "duckduckgo.com"),
              {{"One & only", "https://one.example/", "First snippet"},
               {"Three", "https://three.example/page", "Second & more"},
               {"Six", "https://six.example/", ""}});
  EXPECT_FALSE(browser::parse_ddg_lite(page("ddg_challenge.html"), "duckduckgo.com"));
  // The challenge marker outweighs everything else: the page also holds a well-formed result link,
  // and still nothing is returned.
  EXPECT_FALSE(browser::parse_ddg_lite("<div class=\"anomaly-modal\"></div><a rel=\"nofollow\" href=\"https://x.example/\">x</a>",
                                       "duckduckgo.com"));
  EXPECT_FALSE(browser::parse_ddg_lite("<p>no links</p>", "duckduckgo.com"));
}

TEST(Tavily, ElementsNeedAStringUrl) {
  // Three ways to have no list: an error object without "results", a body that is not JSON, and a
  // "results" that is an object instead of an array.
  EXPECT_FALSE(browser::parse_tavily(R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})"));
  EXPECT_FALSE(browser::parse_tavily("<html>502</html>"));
  EXPECT_FALSE(browser::parse_tavily(R"({"results":{"url":"https://x.example/"}})"));
  // Only the url is required. A missing, empty or non-string url drops the element, whereas a
  // missing title or a content of 5 merely turns into an empty string.
  expect_hits(browser::parse_tavily(R"({"answer":null,"results":[
      {"title":"no url","content":"x"},
      {"url":"","title":"empty url"},
      {"url":"https://a.example/","content":"only content"},
      {"url":"https://b.example/","title":"B","content":5,"score":0.9},
      {"url":7,"title":"number url"}]})"),
              {{"", "https://a.example/", "only content"}, {"B", "https://b.example/", ""}});
}

// The comparison is on the text, so a change in key order fails here even though the JSON would
// mean the same.
TEST(Parallel, PayloadKeepsItsKeyOrder) {
  EXPECT_EQ(core::json::dump_compact(browser::parallel_payload("sqlite wal")),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search","arguments":{"objective":"sqlite wal","search_queries":["sqlite wal"]}}})");
}

TEST(Parallel, ReadsTheInnerResultList) {
  // Builds the outer answer around an inner JSON text. An image entry comes first, so the reader
  // has to look for the entry of type text instead of taking the first one.
  auto wrap = [](const std::string& inner) {
    core::json::Json body = {{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"result", {{"content", {{{"type", "image"}}, {{"type", "text"}, {"text", inner}}}}}}};
    return core::json::dump_compact(body);
  };
  // Stricter than Tavily: a field of the wrong type drops the whole element, as with title 5,
  // title null or excerpts given as text, while an absent title or excerpts is fine. A repeated
  // url key drops it too. Arrays are read by position as title, url, excerpts; two or three
  // entries are accepted, four are not.
  expect_hits(browser::parse_parallel(wrap(R"({"results":[
      {"title":"A","url":"https://a.example/","excerpts":["a","b"],"publish_date":null},
      {"title":5,"url":"https://five.example/"},
      {"title":null,"url":"https://null.example/"},
      {"title":"no url","excerpts":["x"]},
      {"url":"https://bare.example/"},
      {"title":"twice","url":"https://1.example/","url":"https://2.example/"},
      ["Array","https://array.example/",["x","y"]],
      ["Short","https://short.example/"],
      ["Long","https://long.example/",[],"extra"],
      {"title":"bad excerpts","url":"https://e.example/","excerpts":"text"}]})")),
              {{"A", "https://a.example/", "a b"},
               {"", "https://bare.example/", ""},
               {"Array", "https://array.example/", "x y"},
               {"Short", "https://short.example/", ""}});
  // Each of these answers lacks a usable list at a different depth: an empty result, an error in
  // place of a result, an inner text that is not JSON, and an inner list whose only element has no
  // url.
  EXPECT_FALSE(browser::parse_parallel("event: message\ndata: {\"result\":{}}\n\n"));
  EXPECT_FALSE(browser::parse_parallel(R"({"error":{"code":-32600,"message":"Unauthorized"}})"));
  EXPECT_FALSE(browser::parse_parallel(wrap("not json")));
  EXPECT_FALSE(browser::parse_parallel(wrap(R"({"results":[{"title":"x"}]})")));
}

TEST(Context7, SignificantTokensCountBytes) {
  using Set = std::unordered_set<std::string>;
  // Words are lower-cased and split at punctuation, and "how", "to" and "use" drop out, which
  // leaves the words that can identify a library.
  EXPECT_EQ(browser::significant_tokens("How to use React hooks?"), (Set{"react", "hooks"}));
  EXPECT_EQ(browser::significant_tokens("api"), Set{});
  // Differences in case collapse into one token, and "api" is dropped even beside other words.
  EXPECT_EQ(browser::significant_tokens("JSON json/API"), Set{"json"});
  // "ab" has two letters and two bytes and is dropped; the Persian word also has two letters but
  // four bytes and stays.
  EXPECT_EQ(browser::significant_tokens("\u062F\u0648 ab"), Set{"\u062F\u0648"});  // two Persian letters, 4 bytes
  // "js" is too short to stay, so "next.js" is matched by "next" alone.
  EXPECT_EQ(browser::significant_tokens("/vercel/next.js"), (Set{"vercel", "next"}));
}

TEST(Context7, LibraryChoice) {
  // Vue stands first and has a usable count, so picking React shows that the query decides and not
  // the position.
  const std::string vue_then_react =
      "Available libraries:\n\n- Title: Vue\n- Context7-compatible library ID: /vuejs/core\n- Code Snippets: 900\n"
      "----------\n- Title: React\n- Context7-compatible library ID: /facebook/react\n- Description: UI\n"
      "- Code Snippets: 3000\n";
  // A block qualifies with an id, a snippet count above zero and a query token found in its title
  // or id. "nextjs" does not occur in the title "Next.js" but does in the id /vercel/nextjs. The
  // count of twenty nines exceeds 64 bits and disqualifies the block just as a missing one does.
  // Among qualifying blocks the first wins, even with 1 snippet against 3000.
  struct Case {
    const char* name;
    std::string answer;
    const char* query;
    std::optional<std::string> id;
  } cases[] = {
      {"short query", vue_then_react, "api", std::nullopt},
      {"second block", vue_then_react, "react hooks", "/facebook/react"},
      {"zero count", "- Title: React\n- Context7-compatible library ID: /facebook/react\n- Code Snippets: 0\n",
       "react", std::nullopt},
      {"no count", "- Title: React\n- Context7-compatible library ID: /facebook/react\n", "react", std::nullopt},
      {"count too large",
       "- Title: React\n- Context7-compatible library ID: /facebook/react\n- Code Snippets: 99999999999999999999\n",
       "react", std::nullopt},
      {"no id", "- Title: React\n- Code Snippets: 10\n", "react", std::nullopt},
      {"through the id", "- Title: Next.js\n- Context7-compatible library ID: /vercel/nextjs\n- Code Snippets: 5\n",
       "nextjs", "/vercel/nextjs"},
      {"first qualifying wins",
       "- title: React Native\n- Context7-compatible library ID: /rn/rn\n- Code Snippets: 1\n"
       "- Title: React\n- Context7-compatible library ID: /facebook/react\n- Code Snippets: 3000\n",
       "react", "/rn/rn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = browser::parse_context7_libraries(c.answer, c.query);
    // Comparing presence first keeps the dereference of c.id below valid.
    ASSERT_EQ(got.has_value(), c.id.has_value());
    if (got) {
      EXPECT_EQ(got->library_id, *c.id);
    }
  }
  // The case table checks only the id, so the title and the count are checked here.
  auto react = browser::parse_context7_libraries(vue_then_react, "react hooks");
  ASSERT_TRUE(react);
  EXPECT_EQ(react->title, "React");
  EXPECT_EQ(react->code_snippets, 3000u);
}

TEST(Context7, DocumentationSections) {
  expect_hits(browser::parse_context7_docs(page("context7_docs.txt"), "/facebook/react", "React"),
              {{"useState \u2014 React", "https://react.dev/reference/useState", "Declare a state variable. It returns a pair."},
               {"useEffect hook \u2014 React", "https://context7.com/facebook/react", "Synchronise with an outside system."},
               {"Only a heading \u2014 React", "https://context7.com/facebook/react", ""},
               {"React", "https://context7.com/facebook/react", "A body without a heading."}});

  std::string eight;
  // Eight sections go in and six come out, in order, so the last one kept is S6.
  for (int i = 1; i <= 8; ++i) eight += "### S" + std::to_string(i) + "\nbody\n---\n";
  auto six = browser::parse_context7_docs(eight, "/x/y", "Y");
  ASSERT_TRUE(six);
  ASSERT_EQ(six->size(), 6u);
  EXPECT_EQ(six->back().title, "S6 \u2014 Y");

  // A text without any heading or separator is one section. Its 1000 characters are cut to 400,
  // with no ellipsis added.
  auto long_body = browser::parse_context7_docs(std::string(1000, 'w'), "/x/y", "Y");
  ASSERT_TRUE(long_body);
  EXPECT_EQ(long_body->at(0).snippet, std::string(400, 'w'));

  // The "no documentation" notice makes the whole answer empty, even though a complete section
  // stands before it, and it is recognised in this mixed case.
  EXPECT_FALSE(browser::parse_context7_docs("### A\nbody\n---\nNo Documentation found.\nNothing MATCHED THIS QUERY.",
                                            "/x/y", "Y"));
  // Sections of nothing but white space are skipped, and with none left there is no value.
  EXPECT_FALSE(browser::parse_context7_docs("\n---\n   \n---\n", "/x/y", "Y"));
}

}  // namespace
