/*
 * Runs a query through the back ends in a fixed order and stops at the first one with hits. The
 * longer search builds the list of steps and the shorter one calls it with settings from the
 * environment and the cache from context7_cache. A failing step only adds its message, and the
 * messages become the error when no step succeeds.
 */
#include "browser/search.hpp"

#include <algorithm>
#include <functional>

#include "browser/context7.hpp"
#include "browser/search_backends.hpp"
#include "core/unicode.hpp"

namespace browser {

core::json::Json to_json(const SearchResult& r) {
  core::json::Json j = core::json::Json::object();
  j["title"] = r.title;
  j["url"] = r.url;
  j["snippet"] = r.snippet;
  return j;
}

core::Result<SearchOutcome> search(std::string_view query, const SearchSettings& s, Context7Cache& cache,
                                   const net::Cancel& cancel) {
  struct Step {
    const char* engine;
    std::string url;
    std::function<BackendAnswer()> run;
  };
  // The lambdas hold references to the arguments, which is sound because the steps run and are
  // destroyed before this function returns.
  std::vector<Step> steps;
  if (tavily_configured())
    steps.push_back({"tavily", s.tavily_url(), [&] { return search_tavily(query, s, cancel); }});
  steps.push_back({"bing-rss", s.bing_url(), [&] { return search_bing_rss(query, s, cancel); }});
  steps.push_back({"bing-html", s.bing_url(), [&] { return search_bing_html(query, s, cancel); }});
  steps.push_back({"ddg-lite", s.ddg_url(), [&] { return search_ddg_lite(query, s, cancel); }});
  steps.push_back({"context7", s.context7_url(), [&] { return search_context7(query, s, cache); }});
  steps.push_back({"parallel", s.parallel_url(), [&] { return search_parallel(query, s, cancel); }});

  std::string failures;
  for (auto& step : steps) {
    BackendAnswer answer = step.run();
    // An answer holding a vector counts as success without a size test, so a back end must report
    // "no hits" as a message. The step's url is only reported; run takes no address.
    if (auto* hits = std::get_if<std::vector<SearchResult>>(&answer))
      return SearchOutcome{step.engine, std::move(step.url), std::move(*hits)};
    if (!failures.empty()) failures += "; ";
    // The messages carry the engine name themselves, so an entry can read "bing-rss: bing-rss
    // returned HTTP 503".
    failures += std::string(step.engine) + ": " + std::get<std::string>(answer);
  }
  return core::fail(failures);
}

core::Result<SearchOutcome> search(std::string_view query, const net::Cancel& cancel) {
  return search(query, SearchSettings::from_env(), context7_cache(), cancel);
}

std::string format_search_results(std::string_view query, std::string_view engine,
                                  const std::vector<SearchResult>& results) {
  constexpr size_t kShown = 8;
  constexpr size_t kSnippetChars = 180;
  // With 12 hits the heading says "8 of 12"; with 3 it says "3 of 3".
  const size_t shown = std::min(results.size(), kShown);
  std::string out = "Search results for " + core::text::debug_quoted(query) + " (engine: " + std::string(engine) +
                    ", " + std::to_string(shown) + " of " + std::to_string(results.size()) + "):\n";
  for (size_t i = 0; i < shown; ++i) {
    const auto& r = results[i];
    out += std::to_string(i + 1) + ". " + r.title + "\n";
    out += "   URL: " + r.url + "\n";
    if (!r.snippet.empty()) {
      out += "   ";
      out += core::text::take_chars(r.snippet, kSnippetChars);
      out += "\n";
    }
  }
  return out;
}

}  // namespace browser
