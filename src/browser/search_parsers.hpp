// Readers of the search back ends' answers: the two Bing pages and the DuckDuckGo lite page
// (cut with fixed RE2 expressions), the Tavily and Parallel JSON answers, and the two plain-text
// answers of the context7 documentation service. All pure functions; "nothing" (an empty
// optional) means the answer held no hit and the search moves on to its next back end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "browser/search.hpp"
#include "core/json.hpp"

namespace browser {

// Bing's results feed: one hit per <item> whose cleaned <link> is an absolute http(s) address.
std::optional<std::vector<SearchResult>> parse_bing_rss(std::string_view page);

// Bing's results page: one hit per <li class="b_algo"> block; the address comes from the
// click-tracking link's "u=a1" Base64 part, else from the block's <cite> line.
std::optional<std::vector<SearchResult>> parse_bing_html(std::string_view page);

// The DuckDuckGo lite page: rel="nofollow" links paired by position with the result snippets.
// Links whose address contains `own_domain` (the service's own links) are dropped. A bot-check
// page gives nothing.
std::optional<std::vector<SearchResult>> parse_ddg_lite(std::string_view page, std::string_view own_domain);

// Tavily's JSON answer: each element of "results" with a non-empty string "url".
std::optional<std::vector<SearchResult>> parse_tavily(std::string_view body);

// One element of the Parallel answer's result list.
struct ParallelResult {
  std::string title;
  std::string url;
  std::vector<std::string> excerpts;
};
// Reads an object ({"title", "url", "excerpts"}; other keys ignored, a repeated key refused) or
// an array of at most three values in that order. A value of another type (null included)
// makes the element unreadable.
std::optional<ParallelResult> read_parallel_result(const core::json::Json& v);

// The JSON-RPC "tools/call" body for the Parallel "web_search" tool.
core::json::Json parallel_payload(std::string_view query);

// The Parallel answer: result.content[first item with a string "text"] read as JSON, then its
// "results" list.
std::optional<std::vector<SearchResult>> parse_parallel(std::string_view body);

// The library chosen from a "resolve-library-id" answer.
struct Context7Library {
  std::string title;
  std::string library_id;
  uint64_t code_snippets = 0;
};

// The lower-cased runs of Unicode letters and digits that are at least 4 UTF-8 bytes long.
std::unordered_set<std::string> significant_tokens(std::string_view text);

// The first listed library with an ID, a positive snippet count and a significant token in
// common with the (trimmed) query.
std::optional<Context7Library> parse_context7_libraries(std::string_view answer, std::string_view query);

// The address of the context7 web site that a section without its own "Source:" line links to,
// followed directly by the library ID.
inline constexpr std::string_view kContext7Site = "https://context7.com";

// One hit per documentation section of a "query-docs" answer, at most six.
std::optional<std::vector<SearchResult>> parse_context7_docs(std::string_view answer, std::string_view library_id,
                                                             std::string_view library_title);

}  // namespace browser
