// The DevTools endpoint lookup: "json/version" of a browser's HTTP DevTools port gives the
// browser-wide WebSocket URL. Loopback only in practice, so proxies are always off.
#include "dererir_ude/cdp/client.hpp"

#include "net/http.hpp"

namespace dererir_ude::cdp::client {

namespace {
// A status outside the table gives an empty string, not null, so the caller can test the first
// character: 404 is reported as "HTTP 404 Not Found", 418 as plain "HTTP 418".
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue"; case 101: return "Switching Protocols";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found";
    case 303: return "See Other"; case 304: return "Not Modified"; case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect"; case 400: return "Bad Request"; case 401: return "Unauthorized";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 429: return "Too Many Requests"; case 500: return "Internal Server Error";
    case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    default: return "";
  }
}
}  // namespace

// Every failure here, from an unreachable port to a missing member, comes back with the WebSocket
// kind, so only the text tells the cases apart.
core::Result<std::string> CdpClient::resolve_debugger_url(const std::string& http_url) {
  std::string url = http_url;
  if (!url.empty() && url.back() == '/') {
    url += "json/version";
  } else if (url.find("/json") == std::string::npos) {
    url += "/json/version";
  }
  net::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "dererir-ude-rs/0.1"}};
  req.timeout = std::chrono::seconds(3);
  req.connect_timeout = std::chrono::seconds(3);
  req.no_proxy = true;
  auto out = net::perform(req);
  if (!out.ok()) return CdpError::web_socket("failed to fetch " + url + ": " + out.error().innermost());
  auto& resp = out.value();
  // Success means 200 to 299 only, which is why the phrase table has no 2xx entries.
  if (resp.status < 200 || resp.status > 299) {
    std::string status = std::to_string(resp.status);
    if (*reason_phrase(resp.status)) status += std::string(" ") + reason_phrase(resp.status);
    return CdpError::web_socket("GET " + url + " returned HTTP " + status);
  }
  auto parsed = core::json::parse(resp.body);
  if (!parsed) return CdpError::web_socket("bad json from " + url + ": " + parsed.error().message);
  // A body that parses to an array or a scalar is not searched; it ends in the same error as an
  // object whose member is missing or not a string.
  if (parsed->is_object()) {
    auto it = parsed->find("webSocketDebuggerUrl");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return CdpError::web_socket("no webSocketDebuggerUrl in " + url);
}

}  // namespace dererir_ude::cdp::client
