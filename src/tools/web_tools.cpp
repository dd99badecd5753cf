// The web tools without a browser: search_web through the search back ends and web_fetch,
// one plain HTTP GET reduced to readable text.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "browser/search.hpp"
#include "browser/text.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/encoding.hpp"
#include "net/http.hpp"
#include "app_state/app_state.hpp"
#include "tools/local_address.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

constexpr size_t kFetchByteLimit = 10'000'000;
constexpr size_t kFetchTextChars = 12'000;
constexpr int kFetchRedirects = 8;
constexpr std::chrono::seconds kFetchTimeout{30};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Only absolute http and https addresses are fetched; nothing is guessed for a bare host.
std::optional<std::string> address_problem(const std::string& url) {
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) has_scheme = false;
  }
  if (!has_scheme) return "invalid address: relative URL without a base";
  std::string scheme = core::text::ascii_lower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https") return "invalid address: the scheme \"" + scheme + "\" is not http or https";
  return std::nullopt;
}

// The charset parameter of a lower-cased content type, quotes removed.
std::string charset_of(std::string_view content_type) {
  auto at = content_type.find("charset=");
  if (at == std::string_view::npos) return {};
  std::string_view v = content_type.substr(at + 8);
  v = v.substr(0, v.find(';'));
  v = core::text::trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A Content-Type of visible ASCII and tabs, lower-cased; anything else counts as none.
std::string content_type_of(const net::Headers& headers) {
  auto v = net::header_value(headers, "content-type");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return core::text::ascii_lower(*v);
}

bool is_utf8_label(std::string_view charset) {
  if (charset.empty()) return true;
  auto canonical = dozavu::shared::encoding::for_label(charset);
  return !canonical || *canonical == "utf-8";
}

struct FetchFailure {
  std::string description;
};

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

// The page text, or the failure description.
std::variant<std::string, FetchFailure> fetch_text(const std::string& url, const AbortFlag& interrupt,
                                                   AddressGate* gate) {
  if (auto problem = address_problem(url)) return FetchFailure{*problem};
  net::Request req;
  if (gate) {
    // Every connection is judged on the address it really goes to, redirects included; a
    // proxy would hide that address, so none is used.
    req.connect_check = [gate](const sockaddr* a) { return gate->check(a); };
    req.no_proxy = true;
  }
  req.method = "GET";
  req.url = url;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"},
      {"Accept-Language", "en-US,en;q=0.9,fa;q=0.8"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
  req.timeout = kFetchTimeout;
  req.max_redirects = kFetchRedirects;
  net::Cancel cancel;
  cancel.flag = interrupt;
  auto opened = net::open(req, cancel);
  if (!opened.ok()) return FetchFailure{opened.error().innermost()};
  auto& stream = *opened.value();
  int status = stream.status();
  if (status < 200 || status > 299) {
    std::string d = "HTTP " + std::to_string(status);
    if (auto r = reason_phrase(status); !r.empty()) d += " " + std::string(r);
    return FetchFailure{d};
  }
  std::string content_type = content_type_of(stream.headers());
  std::string charset = charset_of(content_type);
  const bool utf8 = is_utf8_label(charset);
  // The limit holds for the decoded text. A UTF-8 body is its own text, so it is refused as
  // soon as it passes the limit; another charset can shrink by half at most when decoded
  // (UTF-16), so reading stops at twice the limit and the decoded text is checked after.
  const size_t read_cap = utf8 ? kFetchByteLimit : 2 * kFetchByteLimit;
  std::string body;
  std::string chunk;
  for (;;) {
    auto r = stream.read(chunk, std::chrono::milliseconds(250));
    if (r == net::Stream::Read::End) break;
    if (r == net::Stream::Read::Failed) return FetchFailure{stream.error().innermost()};
    if (r == net::Stream::Read::Chunk) {
      if (body.size() + chunk.size() > read_cap) return FetchFailure{"Page exceeds the 10 MB fetch limit"};
      body += chunk;
    }
  }
  std::string text;
  if (utf8) {
    text = core::text::is_valid_utf8(body) ? std::move(body) : core::text::repair_utf8(body);
  } else {
    auto decoded = dozavu::shared::encoding::decode(body, charset);
    text = decoded ? std::move(*decoded) : core::text::repair_utf8(body);
  }
  if (text.size() > kFetchByteLimit) return FetchFailure{"Page exceeds the 10 MB fetch limit"};
  std::string reduced = content_type.find("html") != std::string::npos ? ::browser::html_to_text(text)
                                                                        : ::browser::collapse(text);
  return ::browser::truncate(reduced, kFetchTextChars);
}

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
  auto got = fetch_text(url, interrupt, gate ? &*gate : nullptr);
  // Under confirm an approved address is let through and the fetch made again.
  while (gate && gate->refused && std::holds_alternative<FetchFailure>(got)) {
    std::string why = std::get<FetchFailure>(got).description;
    guard::Act act = guard::Act::read(url);
    if (policy == guard::Policy::Deny) return guard_refusal(act, why);
    if (auto refused = guard_confirm(act, why)) return *refused;
    gate->approved.insert(*gate->refused);
    gate->refused.reset();
    got = fetch_text(url, interrupt, &*gate);
  }
  if (auto* failure = std::get_if<FetchFailure>(&got))
    return "Could not fetch " + url + " over HTTP: " + failure->description +
           ". The site may block plain requests — use search_web to find the content instead.";
  const std::string& text = std::get<std::string>(got);
  if (core::text::is_blank(text))
    return "Fetched " + url +
           " but the page has no extractable text (it may require JavaScript). Use search_web to find the content "
           "instead.";
  return "URL: " + url + "\n\n" + text;
}

}  // namespace tools
