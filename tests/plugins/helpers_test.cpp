// The plugin process helpers with real processes and sockets: tail, tokens, free ports, the
// health probe against loopback servers, the port owner kill with the real `ss`, and the
// child liveness and kill on a real `sleep`.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "canned_server.hpp"
#include "core/process.hpp"
#include "plugins/helpers.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using testing_support::kTimeScale;

namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::milliseconds(10000 * kTimeScale)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

core::process::Child spawn(std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto c = core::process::spawn(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return std::move(*c);
}

TEST(PluginHelpers, TailCutsBytesOnCharacterBoundaries) {
  EXPECT_EQ(plugins::tail("abcdef", 4), "...cdef");
  EXPECT_EQ(plugins::tail("abcdef", 10), "abcdef");
  EXPECT_EQ(plugins::tail("abcdef", 6), "abcdef");
  EXPECT_EQ(plugins::tail("abcdef", 0), "...");
  // "é" is two bytes: a cut inside it moves forward to the next character.
  EXPECT_EQ(plugins::tail("a\xc3\xa9z", 2), "...z");
  EXPECT_EQ(plugins::tail("a\xc3\xa9z", 3), "...\xc3\xa9z");
}

TEST(PluginHelpers, TokensAndFreePorts) {
  const std::string a = plugins::gen_token(), b = plugins::gen_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 48u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  auto port = plugins::find_free_port();
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, 0);
}

TEST(PluginHelpers, ProbeIsHealthyOnlyOn2xx) {
  CannedServer no_content("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  CannedServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plugins::probe_healthy(no_content.port()));
  EXPECT_FALSE(plugins::probe_healthy(missing.port()));
  auto idle = plugins::find_free_port();
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(plugins::probe_healthy(*idle));
}

TEST(PluginHelpers, PortOwnerLinesOfCannedSsOutput) {
  const std::string out =
      "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
      "LISTEN 0      5      127.0.0.1:8080     0.0.0.0:*  users:((\"python3\",pid=111,fd=3))\n"
      "LISTEN 0      5      0.0.0.0:80         0.0.0.0:*  users:((\"nginx\",pid=222,fd=6),(\"nginx\",pid=333,fd=6))\r\n"
      "LISTEN 0      5      [::]:80            [::]:*     users:((\"x\",pid=99999999999,fd=1),(\"y\",pid=,fd=2))\n"
      "LISTEN 0      5      [::]:80            [::]:*\n";
  EXPECT_EQ(plugins::port_owner_pids(out, 80), (std::vector<uint32_t>{222, 333}));
  EXPECT_EQ(plugins::port_owner_pids(out, 8080), (std::vector<uint32_t>{111}));
  EXPECT_TRUE(plugins::port_owner_pids(out, 8).empty());
}

TEST(PluginHelpers, KillPortOwnerEndsTheListenerButNeverThisProcess) {
  // This process listens on a port of its own: the kill must pass it over.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  plugins::kill_port_owner(ntohs(a.sin_port));
  ::close(fd);

  auto port = plugins::find_free_port();
  ASSERT_TRUE(port.ok());
  auto server = spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(*port)});
  ASSERT_TRUE(eventually([&] { return plugins::probe_healthy(*port); }));

  // Without `ss` on the search path nothing happens.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto empty = core::TempDir::create("no-ss-");
  ASSERT_TRUE(empty.ok());
  ::setenv("PATH", empty->path().c_str(), 1);
  plugins::kill_port_owner(*port);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(server.try_wait().has_value());

  plugins::kill_port_owner(*port);
  EXPECT_TRUE(eventually([&] { return server.try_wait().has_value(); }));
}

TEST(PluginHelpers, ChildAliveReapsAndKillChildEmpties) {
  plugins::PluginEntry e;
  EXPECT_FALSE(plugins::child_alive(e));
  plugins::kill_child(e);  // nothing held: nothing happens
  e.child = spawn({"sleep", "30"});
  const pid_t pid = e.child->pid();
  EXPECT_TRUE(plugins::child_alive(e));
  plugins::kill_child(e);
  EXPECT_FALSE(e.child.has_value());
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process any more

  e.child = spawn({"true"});
  EXPECT_TRUE(eventually([&] { return !plugins::child_alive(e); }));
  EXPECT_TRUE(e.child.has_value());  // the handle stays, its process reaped
}

}  // namespace
