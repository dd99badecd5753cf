/*
 * Decides whether a request is addressed to this machine, whether its Origin may use the server,
 * and whether it carries the password. HostPolicy reduces a Host or Origin value to a bare
 * lower-case host with host_only, then tests it against loopback names, the bound host or, for a
 * wildcard bind, the machine's own addresses. The password check is separate and compares the
 * Authorization header with one expected value.
 */
#include "api/http/security.hpp"


#include <algorithm>

#include "stores/netif.hpp"

#include "core/unicode.hpp"
#include "core/base64.hpp"

namespace api {

namespace {

// When both sides parse as addresses their values are compared, so the spelling does not matter;
// anything else falls back to text without regard to case.
bool same_address(std::string_view a, std::string_view b) {
  netif::IpAddr x, y;
  if (netif::IpAddr::parse(a, x) && netif::IpAddr::parse(b, y)) return x == y;
  return core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

// Splits "scheme://authority/..." into scheme and authority.
bool split_origin(std::string_view origin, std::string& scheme, std::string& authority) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = core::text::ascii_lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  authority = std::string(rest.substr(0, end));
  return true;
}

std::optional<uint16_t> port_of(std::string_view authority) {
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A last colon before the closing bracket belongs to the address: "[::1]" has no port,
  // "[::1]:8080" has 8080.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::nullopt;
  }
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// "[::1]:8080" gives "::1" and "LocalHost.:80" gives "localhost": the trailing dot of a fully
// qualified name is dropped so that both spellings compare equal.
std::string host_only(std::string_view authority) {
  std::string_view h = authority;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else {
    size_t colon = h.find(':');
    // A bare IPv6 address (more than one colon) has no port.
    if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
      h = h.substr(0, colon);
    }
  }
  std::string out = core::text::ascii_lower(h);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return true;
  netif::IpAddr ip;
  return netif::IpAddr::parse(host, ip) && ip.is_loopback();
}

HostPolicy::HostPolicy(std::string bound_host, uint16_t port, std::vector<std::string> own_addresses)
    : bound_host_(host_only(bound_host)),
      port_(port),
      wildcard_(netif::is_wildcard(bound_host)),
      own_addresses_(std::move(own_addresses)) {}

bool HostPolicy::names_this_machine(std::string host) const {
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  // A specific bind answers to that one host besides loopback; own_addresses_ counts only for a
  // wildcard bind and is the list given at construction.
  if (!wildcard_) return same_address(host, bound_host_);
  return std::any_of(own_addresses_.begin(), own_addresses_.end(),
                     [&](const std::string& a) { return same_address(host, a); });
}

bool HostPolicy::host_allowed(std::string_view host_header) const {
  return names_this_machine(host_only(host_header));
}

bool HostPolicy::origin_allowed(std::string_view origin) const {
  std::string scheme, authority;
  if (!split_origin(origin, scheme, authority)) return false;
  if (scheme == kDesktopScheme) return true;
  if (scheme != "http" && scheme != "https") return false;
  std::string host = host_only(authority);
  // Loopback pages pass on any port, over http or https. Any other host must use http and this
  // server's port: with port_ 8080, an origin on myhost:8080 can pass, while plain myhost counts
  // as port 80 and fails.
  if (is_loopback_host(host)) return true;
  if (scheme != "http" || !names_this_machine(host)) return false;
  return port_of(authority).value_or(80) == port_;
}

Response forbidden_host() {
  return Response::error(403, "Forbidden: this server only answers requests addressed to this machine");
}

Response forbidden_origin() { return Response::error(403, "Forbidden: cross-origin requests from this origin are not allowed"); }

// The user name is empty, so a client that sends one does not match.
std::string expected_authorization(const Password& pw) { return "Basic " + core::base64_encode(":" + pw.value); }

bool password_ok(const Password& pw, const Request& req) {
  // Browsers send preflights without credentials, so asking for the password here would fail them.
  // credentials_ok makes no such exception.
  if (req.method == "OPTIONS") return true;
  return credentials_ok(pw, req);
}

bool credentials_ok(const Password& pw, const Request& req) {
  std::string given;
  if (auto h = req.header("authorization")) {
    bool clean = std::all_of(h->begin(), h->end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (clean) given = *h;
  }
  std::string want = expected_authorization(pw);
  // Equal lengths keep both loops in range, and a missing or rejected header leaves given empty,
  // which fails here.
  if (given.size() != want.size()) return false;
  // The scheme name is case-insensitive (RFC 7235): "basic" and "BASIC" are "Basic".
  constexpr size_t kScheme = 5;  // "Basic"
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < kScheme; ++i) {
    given[i] = lower(given[i]);
    want[i] = lower(want[i]);
  }
  // Compared without an early exit, so timing does not reveal how much matched.
  unsigned char diff = 0;
  // Any differing bit stays set in diff. Only the scheme was lower-cased; the base64 part still
  // compares by exact case.
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

Response unauthorized() {
  Response r;
  r.status = 401;
  r.headers.emplace_back("www-authenticate", "Basic realm=\"TolVane\"");
  r.headers.emplace_back("content-type", "application/json");
  r.body = R"({"error":"Unauthorized"})";
  return r;
}

}  // namespace api
