#include "tools/local_address.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include "core/unicode.hpp"

namespace tools::local_address {
namespace {

// An IPv4 address inside an IPv6 one (::ffff:a.b.c.d) counts as the IPv4 address.
bool v4_of(const sockaddr* a, in_addr& out, int& port) {
  if (a->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(a);
    out = s->sin_addr;
    port = ntohs(s->sin_port);
    return true;
  }
  if (a->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      std::memcpy(&out, s->sin6_addr.s6_addr + 12, 4);
      port = ntohs(s->sin6_port);
      return true;
    }
  }
  return false;
}

bool same_host(const sockaddr* a, const sockaddr* b) {
  in_addr va{}, vb{};
  int pa = 0, pb = 0;
  bool a4 = v4_of(a, va, pa), b4 = v4_of(b, vb, pb);
  if (a4 || b4) return a4 && b4 && va.s_addr == vb.s_addr;
  if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Loopback, the unspecified address (which reaches this machine), or an address of one of
// this machine's interfaces.
bool is_local(const sockaddr* a) {
  in_addr v4{};
  int port = 0;
  if (v4_of(a, v4, port)) {
    uint32_t h = ntohl(v4.s_addr);
    if ((h >> 24) == 127 || h == 0) return true;
  } else if (a->sa_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&s) || IN6_IS_ADDR_UNSPECIFIED(&s)) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next)
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
      found = same_host(a, i->ifa_addr);
  ::freeifaddrs(list);
  return found;
}

bool is_link_local(const sockaddr* a) {
  in_addr v4{};
  int port = 0;
  if (v4_of(a, v4, port)) return (ntohl(v4.s_addr) >> 16) == 0xa9fe;  // 169.254.0.0/16
  if (a->sa_family != AF_INET6) return false;
  const auto& s = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  return s.s6_addr[0] == 0xfe && (s.s6_addr[1] & 0xc0) == 0x80;  // fe80::/10
}

int port_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

}  // namespace

std::string describe(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return std::string(text) + " port " + std::to_string(port_of(a));
}

std::optional<std::string> refusal(const sockaddr* a, int manager_port) {
  if (is_link_local(a)) return "it connects to " + describe(a) + ", a link-local address";
  if (manager_port > 0 && port_of(a) == manager_port && is_local(a))
    return "it connects to " + describe(a) + ", the port of this manager's own API";
  return std::nullopt;
}

int port_of_base_url(const std::string& base_url) {
  auto colon = base_url.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < base_url.size() && base_url[i] >= '0' && base_url[i] <= '9'; ++i)
    port = port * 10 + (base_url[i] - '0');
  return port > 0 && port < 65536 ? port : 0;
}

std::optional<HostPort> host_port(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = core::text::ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  HostPort hp;
  hp.port = scheme == "https" ? 443 : 80;
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    hp.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (!port_text.empty()) {
    int p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    hp.port = p;
  }
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

std::optional<std::string> host_refusal(const HostPort& hp, int manager_port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp.host.c_str(), std::to_string(hp.port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> why;
  for (addrinfo* i = found; i && !why; i = i->ai_next) why = refusal(i->ai_addr, manager_port);
  ::freeaddrinfo(found);
  return why;
}

}  // namespace tools::local_address
