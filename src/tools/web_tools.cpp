// The web tools without a browser: search_web through the search back ends and web_fetch,
// one plain HTTP GET reduced to readable text.
#include <set>
#include <string>
#include <string_view>

#include "browser/page_fetch.hpp"
#include "browser/search.hpp"
#include "browser/text.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "app_state/app_state.hpp"
#include "tools/local_address.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

constexpr size_t kFetchTextChars = 12'000;

// Connections a contained run's fetch may not make; `refused` keeps the last refusal.
struct AddressGate {
  int manager_port = 0;
  std::set<std::string> approved;  // addresses the user allowed, as described
  std::optional<std::string> refused;
  std::optional<std::string> check(const sockaddr* address) {
    auto why = local_address::refusal(address, manager_port);
    if (!why || approved.count(local_address::describe(address))) return std::nullopt;
    refused = local_address::describe(address);
    return why;
  }
};

}  // namespace

std::string Tools::search_web(const std::string& query) const {
  std::string q(core::text::trim(query));
  if (q.empty()) return "Search query is empty.";
  net::Cancel cancel;
  cancel.flag = interrupt;
  auto found = ::browser::search(q, cancel);
  if (!found.ok())
    return "Web search failed (" + found.error().message +
           "). Try a different query, or use web_fetch to read a page directly.";
  return ::browser::format_search_results(q, found.value().engine, found.value().results);
}

int Tools::manager_port() const {
  return local_address::port_of_base_url(state ? state->server_base_url.get() : app_state::kDefaultBaseUrl);
}

std::string Tools::web_fetch(const std::string& url) const {
  std::optional<AddressGate> gate;
  if (policy != guard::Policy::Allow) gate.emplace(AddressGate{manager_port()});
  net::Cancel cancel;
  cancel.flag = interrupt;
  auto fetch = [&] {
    if (!gate) return ::browser::fetch_text(url, cancel);
    return ::browser::fetch_text(url, cancel, [g = &*gate](const sockaddr* a) { return g->check(a); });
  };
  auto got = fetch();
  // Under confirm an approved address is let through and the fetch made again.
  while (gate && gate->refused && !got.ok()) {
    std::string why = got.error().message;
    guard::Act act = guard::Act::read(url);
    if (policy == guard::Policy::Deny) return guard_refusal(act, why);
    if (auto refused = guard_confirm(act, why)) return *refused;
    gate->approved.insert(*gate->refused);
    gate->refused.reset();
    got = fetch();
  }
  if (!got.ok())
    return "Could not fetch " + url + " over HTTP: " + got.error().message +
           ". The site may block plain requests — use search_web to find the content instead.";
  const std::string text = ::browser::truncate(*got, kFetchTextChars);
  if (core::text::is_blank(text))
    return "Fetched " + url +
           " but the page has no extractable text (it may require JavaScript). Use search_web to find the content "
           "instead.";
  return "URL: " + url + "\n\n" + text;
}

}  // namespace tools
