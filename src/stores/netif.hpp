// Interface addresses for the lines a server prints when it binds every interface, and the
// wildcard test the manager lock uses to compare bind hosts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netif {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  bool is_loopback() const;
  std::string to_string() const;  // dotted decimal, or the canonical compressed IPv6 form
  bool operator==(const IpAddr& o) const { return v6 == o.v6 && bytes == o.bytes; }

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static bool parse(std::string_view text, IpAddr& out);
};

// True when the bind host means every interface: empty, "::" or "0.0.0.0" (after trimming
// white space and brackets).
bool is_wildcard(std::string_view host);

// The machine's addresses: non-loopback first (system order), loopback last, neighbouring
// duplicates removed. Empty when the system cannot list them.
std::vector<IpAddr> interface_ips();

// Orders a raw address list the way interface_ips does (exposed for tests).
std::vector<IpAddr> order_addresses(std::vector<IpAddr> raw);

// "http://a.b.c.d:port" / "http://[v6]:port" for every non-loopback address.
std::vector<std::string> http_urls(uint16_t port);
std::vector<std::string> http_urls_for(const std::vector<IpAddr>& ips, uint16_t port);

}  // namespace netif
