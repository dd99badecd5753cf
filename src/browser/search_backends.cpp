/*
 * Sends the search requests and turns the answers into hits or a message. Each back end builds a
 * net::Request, passes it to send, reads the body with read_text and gives the text to its parser.
 * The Bing and DuckDuckGo searches share result_page, which rejects a status outside 2xx before
 * reading; Tavily and Parallel let the parser judge the body whatever the status. SearchSettings
 * supplies addresses and time-outs and is not changed by the searches.
 */
#include "browser/search_backends.hpp"

#include <cstdlib>
#include <initializer_list>

#include "browser/search_parsers.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/encoding.hpp"

namespace browser {

namespace {

constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
constexpr const char* kParallelAgent = "vazovavi/1.0.0";
constexpr const char* kTavilySignUp = "https://app.tavily.com";
constexpr int kPageRedirects = 5;
// Tavily is left to the client's usual redirect handling: up to ten hops.
constexpr int kTavilyRedirects = 10;

// Pieces appended one by one (a chain of operator+ on temporaries trips a false bounds
// warning of g++ 12).
std::string text_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string describe(const net::TransportError& e) {
  std::string out;
  for (const auto& cause : e.causes) {
    // A cause that the text already ends with is skipped: "connect failed: timed out" followed by
    // "timed out" stays as it is, while "connect failed" followed by "timed out" is joined with a
    // colon.
    if (cause.empty() || (!out.empty() && out.ends_with(cause))) continue;
    if (!out.empty()) out += ": ";
    out += cause;
  }
  return out.empty() ? "unknown error" : out;
}

std::string charset_of(const net::Headers& headers) {
  auto type = net::header_value(headers, "content-type");
  if (!type) return {};
  std::string lower = core::text::ascii_lower(*type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // The view points into `lower`, so the result is copied into a string before that local goes
  // away.
  std::string_view v = std::string_view(lower).substr(at + 8);
  v = core::text::trim(v.substr(0, v.find(';')));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The body as text: decoded with the declared charset, else UTF-8 (damaged bytes replaced).
// A body that breaks off or passes the size limit counts as the empty text.
std::string read_text(net::Stream& stream) {
  std::string body;
  std::string chunk;
  for (;;) {
    auto r = stream.read(chunk, std::chrono::milliseconds(250));
    if (r == net::Stream::Read::End) break;
    // The caller gets no reason: the empty text goes to the parser like any other body.
    if (r == net::Stream::Read::Failed) return {};
    if (r == net::Stream::Read::Chunk) {
      // A body of exactly the limit is accepted; one byte more discards the whole answer, since it
      // is not cut to fit.
      if (body.size() + chunk.size() > kAnswerByteLimit) return {};
      body += chunk;
    }
  }
  std::string charset = charset_of(stream.headers());
  auto canonical = charset.empty() ? std::nullopt : dozavu::shared::encoding::for_label(charset);
  if (canonical && *canonical != "utf-8") {
    if (auto decoded = dozavu::shared::encoding::decode(body, charset)) return std::move(*decoded);
  }
  return core::text::is_valid_utf8(body) ? body : core::text::repair_utf8(body);
}

// An opened answer whose body is still unread; it owns the stream, so it must live until read_text
// is done.
struct Exchange {
  int status = 0;
  std::unique_ptr<net::Stream> stream;
};

// Sends one request; the failure is the back end's "client build failed" or "request failed"
// message.
std::variant<Exchange, std::string> send(std::string_view engine, net::Request req, const net::Cancel& cancel) {
  // Tested before opening, so a client library that does not load gets its own message.
  if (auto missing = net::load_client_library())
    return text_of({engine, " client build failed: ", *missing});
  auto opened = net::open(req, cancel);
  if (!opened.ok()) return text_of({engine, " request failed: ", describe(opened.error())});
  Exchange ex;
  ex.stream = std::move(opened.value());
  // Read through ex.stream, because the line above has emptied the pointer in `opened`.
  ex.status = ex.stream->status();
  return ex;
}

BackendAnswer no_results(std::string_view engine, int status) {
  return text_of({engine, " returned HTTP ", std::to_string(status), " with no parseable results"});
}

// The three result pages: any status outside 2xx fails before the body is read.
template <class Parse>
BackendAnswer result_page(std::string_view engine, net::Request req, const net::Cancel& cancel, Parse parse) {
  // `engine` serves only as the label in messages; `parse` is a callable so that a back end can
  // bind extra arguments, as search_ddg_lite does.
  auto sent = send(engine, std::move(req), cancel);
  if (auto* message = std::get_if<std::string>(&sent)) return *message;
  auto& ex = std::get<Exchange>(sent);
  if (ex.status < 200 || ex.status > 299) return text_of({engine, " returned HTTP ", std::to_string(ex.status)});
  std::optional<std::vector<SearchResult>> hits = parse(read_text(*ex.stream));
  if (!hits) return no_results(engine, ex.status);
  // The move is needed because *hits is not a plain local name; without it the vector would be
  // copied.
  return std::move(*hits);
}

// The method is not set here: the Bing searches keep the default of net::Request and
// search_ddg_lite sets POST. Callers append their own headers after the User-Agent.
net::Request page_request(std::string url, std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = std::move(url);
  req.headers = {{"User-Agent", kBrowserAgent}};
  req.timeout = timeout;
  req.max_redirects = kPageRedirects;
  return req;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 is treated as unset.
  if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Expects a host without its port. A bracket marks IPv6, and digits with dots mark IPv4; an empty
// host also counts, so ddg_own_domain returns it unchanged.
bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

std::string SearchSettings::ddg_own_domain() const {
  std::string_view host = ddg_origin;
  if (auto at = host.find("://"); at != std::string_view::npos) host = host.substr(at + 3);
  // The path is cut off before the search for "@", since a path or query may contain that sign
  // too.
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // Inside brackets the colons belong to the address, so only other hosts are cut at the first
  // colon.
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  std::string lower = core::text::ascii_lower(host);
  if (is_ip_literal(lower)) return lower;
  auto last = lower.rfind('.');
  if (last == std::string::npos || last == 0) return lower;
  auto second = lower.rfind('.', last - 1);
  return second == std::string::npos ? lower : lower.substr(second + 1);
}

SearchSettings SearchSettings::from_env() {
  SearchSettings s;
  // Leaves the default in place when the variable is unset, blank or only slashes. Trailing
  // slashes go because the url methods add a path that begins with one: "x/" would become
  // "x//search".
  auto take = [](const char* name, std::string& origin) {
    auto v = env_text(name);
    if (!v) return;
    std::string_view t = core::text::trim(*v);
    while (t.ends_with('/')) t.remove_suffix(1);
    if (!t.empty()) origin = std::string(t);
  };
  take("TOLVANE_SEARCH_TAVILY_URL", s.tavily_origin);
  take("TOLVANE_SEARCH_BING_URL", s.bing_origin);
  take("TOLVANE_SEARCH_DDG_URL", s.ddg_origin);
  take("TOLVANE_SEARCH_CONTEXT7_URL", s.context7_origin);
  take("TOLVANE_SEARCH_PARALLEL_URL", s.parallel_origin);
  return s;
}

bool tavily_configured() {
  auto key = env_text("TAVILY_API_KEY");
  return key && !core::text::is_blank(*key);
}

std::string encode_query(std::string_view query) { return core::text::percent_encode(query); }

BackendAnswer search_tavily(std::string_view query, const SearchSettings& s, const net::Cancel& cancel) {
  // Checked here as well as in tavily_configured, so a direct call without a key gives a message
  // and sends nothing.
  auto key = env_text("TAVILY_API_KEY");
  if (!key || core::text::is_blank(*key))
    return text_of({"TAVILY_API_KEY is not set \u2014 get a free key at ", kTavilySignUp,
                    " and set it in the app environment"});
  core::json::Json body = core::json::Json::object();
  body["api_key"] = *key;  // exactly as set: surrounding white space is the user's
  body["query"] = std::string(query);
  body["max_results"] = 10;
  body["include_answer"] = false;
  net::Request req;
  req.method = "POST";
  req.url = s.tavily_url();
  req.headers = {{"User-Agent", kBrowserAgent}, {"Content-Type", "application/json"}};
  req.body = core::json::dump_compact(body);
  req.timeout = s.tavily_timeout;
  req.max_redirects = kTavilyRedirects;
  auto sent = send("tavily", std::move(req), cancel);
  if (auto* message = std::get_if<std::string>(&sent)) return *message;
  auto& ex = std::get<Exchange>(sent);
  auto hits = parse_tavily(read_text(*ex.stream));
  // The status appears only in this message: a 401 without usable hits gives "tavily returned HTTP
  // 401 with no parseable results".
  if (!hits) return no_results("tavily", ex.status);
  return std::move(*hits);
}

BackendAnswer search_bing_rss(std::string_view query, const SearchSettings& s, const net::Cancel& cancel) {
  // Encoding keeps the query inside its parameter: "a&b" becomes "a%26b" instead of starting a new
  // one.
  auto req = page_request(s.bing_url() + "?q=" + encode_query(query) + "&format=rss", s.page_timeout);
  req.headers.emplace_back("Accept", "application/rss+xml, application/xml, text/xml, */*");
  return result_page("bing-rss", std::move(req), cancel, [](const std::string& t) { return parse_bing_rss(t); });
}

BackendAnswer search_bing_html(std::string_view query, const SearchSettings& s, const net::Cancel& cancel) {
  auto req = page_request(s.bing_url() + "?q=" + encode_query(query), s.page_timeout);
  req.headers.emplace_back("Accept-Language", "en-US,en;q=0.9");
  return result_page("bing-html", std::move(req), cancel, [](const std::string& t) { return parse_bing_html(t); });
}

BackendAnswer search_ddg_lite(std::string_view query, const SearchSettings& s, const net::Cancel& cancel) {
  auto req = page_request(s.ddg_url(), s.page_timeout);
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The form body needs the same encoding as an address; form decoding accepts "%20" for a space
  // as well as "+".
  req.body = "q=" + core::text::percent_encode(query);
  const std::string own = s.ddg_own_domain();
  // The lambda refers to `own`, which stays alive because result_page calls it before returning.
  return result_page("ddg-lite", std::move(req), cancel, [&](const std::string& t) { return parse_ddg_lite(t, own); });
}

BackendAnswer search_parallel(std::string_view query, const SearchSettings& s, const net::Cancel& cancel) {
  net::Request req;
  req.method = "POST";
  req.url = s.parallel_url();
  // Accept names both plain JSON and an event stream, so parse_parallel must cope with the text of
  // either.
  req.headers = {{"User-Agent", kParallelAgent},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
  req.body = core::json::dump_compact(parallel_payload(query));
  req.timeout = s.parallel_timeout;
  req.max_redirects = kPageRedirects;
  auto sent = send("parallel", std::move(req), cancel);
  if (auto* message = std::get_if<std::string>(&sent)) return *message;
  auto& ex = std::get<Exchange>(sent);
  auto hits = parse_parallel(read_text(*ex.stream));
  if (!hits) return no_results("parallel", ex.status);
  return std::move(*hits);
}

}  // namespace browser
