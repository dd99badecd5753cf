// Which addresses an agent's web requests may not reach under the confirm and deny
// policies: link-local addresses (169.254.0.0/16, fe80::/10, where cloud machines answer with
// their credentials) and this manager's own port on any address of this machine (its API
// reads every conversation). Other local addresses, a developer's server among them, stay
// reachable.
#pragma once

#include <optional>
#include <string>

#include <sys/socket.h>

namespace tools::local_address {

// The address as text and its port: "169.254.169.254 port 80".
std::string describe(const sockaddr* address);

// Why a connection to `address` is refused, or nothing.
std::optional<std::string> refusal(const sockaddr* address, int manager_port);

// The port of the manager's own API address ("http://127.0.0.1:8090" gives 8090).
int port_of_base_url(const std::string& base_url);

// The host and port of an http or https URL, for judging before a browser goes there.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> host_port(const std::string& url);

// Resolves `host` and judges every address it has: the first refusal, or nothing (also when
// the name does not resolve: the browser then fails on its own).
std::optional<std::string> host_refusal(const HostPort& hp, int manager_port);

}  // namespace tools::local_address
