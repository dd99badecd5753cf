// Request checks that sit outside the router: the Host and Origin rules that keep other
// web sites from reaching the local API (DNS rebinding, cross-site requests), and the
// optional server password (HTTP Basic with an empty user name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"

namespace api {

// Which Host and Origin values a server accepts.
class HostPolicy {
 public:
  // `bound_host` is the host the server was started with; for a wildcard host
  // (0.0.0.0, ::) `own_addresses` lists the machine's interface addresses.
  HostPolicy(std::string bound_host, uint16_t port, std::vector<std::string> own_addresses = {});

  // A Host header naming a loopback name or address, the bound host, or (wildcard) one of
  // the machine's own addresses. The port is not looked at.
  bool host_allowed(std::string_view host_header) const;

  // An Origin of a loopback host (any port), of this server itself (an accepted host with
  // the server's port), or of the desktop application's own scheme.
  bool origin_allowed(std::string_view origin) const;

  uint16_t port() const { return port_; }

 private:
  bool names_this_machine(std::string host) const;

  std::string bound_host_;
  uint16_t port_;
  bool wildcard_;
  std::vector<std::string> own_addresses_;
};

// The scheme the desktop window loads its interface from.
inline constexpr std::string_view kDesktopScheme = "tolvane";

// The host part of a Host header or URL authority: brackets and port removed, lower case,
// a trailing dot dropped.
std::string host_only(std::string_view authority);
bool is_loopback_host(std::string_view host);

// 403 answers of the two rules.
Response forbidden_host();
Response forbidden_origin();

// The server password.
struct Password {
  std::string value;
};

// "Basic " + Base64(":" + password).
std::string expected_authorization(const Password& pw);
// True when the request may pass: OPTIONS always; otherwise the first Authorization header,
// holding only tab and visible ASCII, equals the expected value byte for byte.
bool password_ok(const Password& pw, const Request& req);
// Whether the request carries the password, whatever its method.
bool credentials_ok(const Password& pw, const Request& req);
// 401 with `www-authenticate: Basic realm="TolVane"` and {"error":"Unauthorized"}.
Response unauthorized();

}  // namespace api
