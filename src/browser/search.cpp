#include "browser/search.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace browser {

core::json::Json to_json(const SearchResult& r) {
  core::json::Json j = core::json::Json::object();
  j["title"] = r.title;
  j["url"] = r.url;
  j["snippet"] = r.snippet;
  return j;
}

core::Result<SearchAnswer> search(std::string_view) {
  return core::fail("no web search back end is available in this process");
}

std::string format_search_results(std::string_view query, std::string_view engine,
                                  const std::vector<SearchResult>& results) {
  constexpr size_t kShown = 8;
  constexpr size_t kSnippetChars = 180;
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
