// The HTTP back ends of the web search (Tavily, the Bing feed and page, the DuckDuckGo lite page,
// Parallel), their addresses and the reading of their answers. Each back end makes one request
// with a client of its own and gives its hits or one sentence that begins with its name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/search.hpp"
#include "net/http.hpp"

namespace browser {

// Where the back ends live and how long they may take. The origins (scheme, host and port)
// come from TOLVANE_SEARCH_{TAVILY,BING,DDG,CONTEXT7,PARALLEL}_URL and default to the public
// services; the paths stay fixed ("/search", "/lite/", "/mcp").
struct SearchSettings {
  std::string tavily_origin = "https://api.tavily.com";
  std::string bing_origin = "https://www.bing.com";
  std::string ddg_origin = "https://lite.duckduckgo.com";
  std::string context7_origin = "https://mcp.context7.com";
  std::string parallel_origin = "https://search-mcp.parallel.ai";

  std::chrono::milliseconds tavily_timeout{30'000};
  std::chrono::milliseconds page_timeout{20'000};  // each of the three result pages
  std::chrono::milliseconds parallel_timeout{30'000};
  std::chrono::milliseconds context7_connect_timeout{15'000};
  std::chrono::milliseconds context7_resolve_timeout{20'000};
  std::chrono::milliseconds context7_docs_timeout{25'000};

  std::string tavily_url() const { return tavily_origin + "/search"; }
  std::string bing_url() const { return bing_origin + "/search"; }
  std::string ddg_url() const { return ddg_origin + "/lite/"; }
  std::string context7_url() const { return context7_origin + "/mcp"; }
  std::string parallel_url() const { return parallel_origin + "/mcp"; }

  // The text that marks the lite page's own links: the registrable part (last two labels) of the
  // configured host name, or the whole host when it is an address or has at most two labels.
  std::string ddg_own_domain() const;

  // The defaults with every address the environment sets (trailing "/" dropped).
  static SearchSettings from_env();
};

// A back end's answer: its hits (never empty) or its message.
using BackendAnswer = std::variant<std::vector<SearchResult>, std::string>;

// True when TAVILY_API_KEY is set, valid UTF-8 and not blank.
bool tavily_configured();

// Query bytes other than A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); a space is "%20".
std::string encode_query(std::string_view query);

BackendAnswer search_tavily(std::string_view query, const SearchSettings& s, const net::Cancel& cancel = {});
BackendAnswer search_bing_rss(std::string_view query, const SearchSettings& s, const net::Cancel& cancel = {});
BackendAnswer search_bing_html(std::string_view query, const SearchSettings& s, const net::Cancel& cancel = {});
BackendAnswer search_ddg_lite(std::string_view query, const SearchSettings& s, const net::Cancel& cancel = {});
BackendAnswer search_parallel(std::string_view query, const SearchSettings& s, const net::Cancel& cancel = {});

// The largest answer body read; a longer one counts as unreadable (the empty text).
inline constexpr size_t kAnswerByteLimit = 10'000'000;

}  // namespace browser
