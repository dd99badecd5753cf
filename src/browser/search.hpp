// Web search as the agent tools see it: one hit, the search itself and the listing the model
// reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace browser {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// {"title", "url", "snippet"} in this order, every key always written.
core::json::Json to_json(const SearchResult& r);

struct SearchAnswer {
  std::string engine;  // the back end that answered
  std::vector<SearchResult> results;
};

// Runs the query on the search back ends in their order. No back end is built into this
// process yet, so every search fails with a sentence saying so.
core::Result<SearchAnswer> search(std::string_view query);

// "Search results for \"q\" (engine: E, shown of found):" and at most eight numbered hits,
// each with its URL and, when there is one, the first 180 characters of its snippet.
std::string format_search_results(std::string_view query, std::string_view engine,
                                   const std::vector<SearchResult>& results);

}  // namespace browser
