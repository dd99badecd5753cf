// The test relay as the program a deployment installs: configured by its environment, it
// answers the health check and admits a manager only with the bearer token.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "ssh_fixture.hpp"
#include "test_support.hpp"

namespace {

// One HTTP/1.1 request on a fresh loopback connection: the answer's head (and, with
// `until`, what follows up to that text), or "" when the connection could not be made.
std::string request(uint16_t port, const std::string& text, const std::string& until = "") {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  (void)::write(s, text.data(), text.size());
  timeval tv{5 * testing_support::kTimeScale, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos || (!until.empty() && out.find(until) == std::string::npos)) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

std::string upgrade(const std::string& auth) {
  return "GET /connect/manager?service=desk HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         auth + "\r\n";
}

}  // namespace

TEST(RelayProgram, AnswersHealthAndAdmitsOnlyTheManagerWithItsToken) {
  uint16_t port = testing_support::free_loopback_port();
  core::process::Options o;
  o.argv = {FAKE_ZELM_BRIDGE};
  o.env_set = {{"ZELM_BRIDGE_BIND", "0.0.0.0:" + std::to_string(port)},
               {"ZELM_BRIDGE_MANAGER_TOKEN", "secret-token"},
               {"ZELM_BRIDGE_SERVICE", "tolvane"}};
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto child = core::process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;

  std::string health;
  for (int i = 0; i < 500 * testing_support::kTimeScale && health.empty(); ++i) {
    health = request(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "}");
    if (health.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("{\"ok\":true}"), std::string::npos) << health;

  EXPECT_TRUE(request(port, upgrade("")).starts_with("HTTP/1.1 401")) << "no token";
  EXPECT_TRUE(request(port, upgrade("Authorization: Bearer wrong\r\n")).starts_with("HTTP/1.1 401")) << "wrong token";
  EXPECT_TRUE(request(port, upgrade("Authorization: Bearer secret-token\r\n")).starts_with("HTTP/1.1 101"));

  child->kill_group(SIGTERM);
  auto st = child->wait();
  EXPECT_TRUE(st.success()) << st.describe();
}
