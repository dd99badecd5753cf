// A stand-in for the deployed relay program: the test relay, listening on 127.0.0.1 and the
// port of ZELM_BRIDGE_BIND ("address:port"), refusing managers without the bearer token of
// ZELM_BRIDGE_MANAGER_TOKEN, until it receives SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_relay.hpp"

int main() {
  const char* bind = std::getenv("ZELM_BRIDGE_BIND");
  const char* token = std::getenv("ZELM_BRIDGE_MANAGER_TOKEN");
  std::string b = bind ? bind : "";
  size_t colon = b.rfind(':');
  testing_support::RelayOptions opt;
  if (colon != std::string::npos) opt.port = static_cast<uint16_t>(std::strtoul(b.c_str() + colon + 1, nullptr, 10));
  opt.manager_token = token ? token : "";
  if (opt.port == 0 || opt.manager_token.empty()) {
    std::fprintf(stderr, "ZELM_BRIDGE_BIND with a port and ZELM_BRIDGE_MANAGER_TOKEN are required\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the relay's thread starts
  testing_support::FakeRoutingRelay relay(opt);
  std::fprintf(stderr, "relay listening on 127.0.0.1:%u\n", relay.port());
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
