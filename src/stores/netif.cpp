/*
 * Lists the machine's addresses and turns the non-loopback ones into URLs. The system list is
 * copied into plain values, sorted with loopback last, and then formatted; the ordering and
 * formatting steps take their list as an argument, so they also run on addresses that did not come
 * from the system. The wildcard test stands apart and works on text alone.
 */
#include "stores/netif.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/unicode.hpp"

namespace netif {

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IpAddr::parse(std::string_view text, IpAddr& out) {
  // inet_pton needs a terminated string, which a string_view does not promise; out is written only
  // on success.
  std::string s(text);
  IpAddr ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    out = ip;
    return true;
  }
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    out = ip;
    return true;
  }
  return false;
}

bool IpAddr::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

bool is_wildcard(std::string_view host) {
  std::string_view h = core::text::trim(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h.empty() || h == "::" || core::text::iequals_ascii(h, "0.0.0.0");
}

std::vector<IpAddr> order_addresses(std::vector<IpAddr> raw) {
  std::stable_sort(raw.begin(), raw.end(),
                   [](const IpAddr& a, const IpAddr& b) { return !a.is_loopback() && b.is_loopback(); });
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  return raw;
}

std::vector<IpAddr> interface_ips() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IpAddr> raw;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs leaves this null for an interface without an address.
    if (!it->ifa_addr) continue;
    IpAddr ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    raw.push_back(ip);
  }
  ::freeifaddrs(list);
  return order_addresses(std::move(raw));
}

std::vector<std::string> http_urls_for(const std::vector<IpAddr>& ips, uint16_t port) {
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (ip.is_loopback()) continue;
    // The brackets keep the colons of the address apart from the one before the port.
    if (ip.v6) {
      out.push_back("http://[" + ip.to_string() + "]:" + std::to_string(port));
    } else {
      out.push_back("http://" + ip.to_string() + ":" + std::to_string(port));
    }
  }
  return out;
}

std::vector<std::string> http_urls(uint16_t port) { return http_urls_for(interface_ips(), port); }

}  // namespace netif
