// Building a new application tab for a web address or a local file: the page's title and
// readable text, an HTML file as a preview, or a document converted to Markdown. Only builds
// the record; the callers (the tab endpoint, the side-panel tool) insert, save and announce.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "browser/app_tabs.hpp"
#include "core/result.hpp"
#include "net/http.hpp"

namespace browser {

// A GET request with a desktop browser's User-Agent, Accept and Accept-Language headers,
// at most 5 redirects (http and https only) and 15 seconds for the whole exchange. Fill in
// the url.
net::Request new_client();

// The most of a page body that is read; the rest of a longer body is not waited for.
inline constexpr size_t kPageByteLimit = 10'000'000;
// The page text kept in a tab, in characters ("…" is appended when cut).
inline constexpr size_t kPageTextChars = 12'000;

struct PageSnapshot {
  std::string title;  // empty when the page has none
  std::string text;
};

// One GET of `url` (http and https only): the page's <title> (entities decoded, white space
// collapsed) and its text without scripts and styles, collapsed and cut to 12,000 characters.
// Never fails: an address that cannot be fetched gives no title and the address as text.
// Whatever the status, the body is read, at most kPageByteLimit bytes of it.
PageSnapshot fetch_page_snapshot(const std::string& url);
// The two reductions of a fetched page, for callers that hold the HTML already.
std::string page_title(const std::string& html);
std::string page_text(const std::string& html);

struct OpenTabInput {
  std::string app;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> content;
  std::optional<std::string> path;
};

// The new tab (fresh id, status "ready"), or the failure sentence: "Document not found: …",
// "Failed to read document …: …" and its conversion form.
core::Result<Tab> open_tab_for(const OpenTabInput& in);

}  // namespace browser
