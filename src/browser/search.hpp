// Web search as the agent tools see it: one hit, the search itself and the listing the model
// reads. The search tries its back ends (search_backends.hpp, context7.hpp) one after the other
// and answers with the first that gives hits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http.hpp"

namespace browser {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// {"title", "url", "snippet"} in this order, every key always written.
core::json::Json to_json(const SearchResult& r);

struct SearchOutcome {
  std::string engine;  // the back end that answered: "tavily", "bing-rss", ... "parallel"
  std::string url;     // that back end's endpoint, without a query part
  std::vector<SearchResult> results;  // in the back end's order; never empty
};

struct SearchSettings;
class Context7Cache;

// Runs the query, unchanged, on Tavily (only with a key), the Bing feed, the Bing page, the
// DuckDuckGo lite page, context7 and Parallel, in this order, and answers with the first back
// end's hits. When all fail, the error is one "engine: message" entry per back end that ran,
// joined with "; ". Addresses come from the environment (SearchSettings::from_env).
core::Result<SearchOutcome> search(std::string_view query, const net::Cancel& cancel = {});
core::Result<SearchOutcome> search(std::string_view query, const SearchSettings& settings, Context7Cache& cache,
                                   const net::Cancel& cancel = {});

// "Search results for \"q\" (engine: E, shown of found):" and at most eight numbered hits,
// each with its URL and, when there is one, the first 180 characters of its snippet.
std::string format_search_results(std::string_view query, std::string_view engine,
                                   const std::vector<SearchResult>& results);

}  // namespace browser
