/*
 * Checks how the manager's port is probed: which address is asked, the exact bytes sent, and the
 * verdict drawn from the answer. Canned servers play the other side with one fixed answer and
 * record the requests they get, so tests can compare both directions. The central rule is that a
 * refusal, a foreign server and silence are different results, because callers decide from them
 * whether to start, stop or keep a manager.
 */
#include "canned_server.hpp"
#include "manager_process/probe.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::write_file;

class ProbeTest : public testing_support::DataDirTest {
 protected:
  // A password left in the environment would add a header to the requests of later tests, which
  // compare them exactly.
  void TearDown() override {
    ::unsetenv("TOLVANE_SERVER_PASSWORD");
    DataDirTest::TearDown();
  }
};

TEST(ProbeHost, WildcardsGoToLoopbackOthersAreTrimmed) {
  // A wildcard is an address to listen on, not one to connect to, so the probe asks loopback
  // instead; an empty host counts as a wildcard.
  EXPECT_EQ(manager_process::probe_host("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(manager_process::probe_host("::"), "127.0.0.1");
  EXPECT_EQ(manager_process::probe_host("[::]"), "127.0.0.1");
  EXPECT_EQ(manager_process::probe_host(""), "127.0.0.1");
  EXPECT_EQ(manager_process::probe_host(" 192.168.1.4 "), "192.168.1.4");
  EXPECT_EQ(manager_process::probe_host("localhost"), "localhost");
}

TEST(ProbeHost, BindCoverage) {
  struct Case {
    const char* locked;
    const char* requested;
    bool covered;
  };
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.1", true},   {"127.0.0.1", "0.0.0.0", false}, {"::", "192.168.0.2", true},
      {"[::1]", "::1", true},           {"::1", "[::1]", true},          {"MyHost", "myhost", true},
      {"localhost", "127.0.0.1", false}, {"127.0.0.1", "localhost", false}, {" 127.0.0.1 ", "127.0.0.1", true},
      {"", "10.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(manager_process::bind_covered(c.locked, c.requested), c.covered) << c.locked << " / " << c.requested;
}

TEST_F(ProbeTest, HealthVerdictRestsOnTheManagerRole) {
  CannedServer manager(http_answer(200, R"({"status":"ok","role":"manager"})"));
  CannedServer app(http_answer(200, R"({"status":"ok","role":"app"})"));
  CannedServer locked_out(http_answer(401, R"({"error":"Unauthorized"})"));
  EXPECT_TRUE(manager_process::is_manager_up_on("127.0.0.1", manager.port()));
  EXPECT_FALSE(manager_process::is_manager_up_on("127.0.0.1", app.port()));
  EXPECT_FALSE(manager_process::is_manager_up_on("127.0.0.1", locked_out.port()));
  EXPECT_FALSE(manager_process::is_manager_up_on("127.0.0.1", testing_support::free_port()));
  // The .invalid domain is reserved and does not resolve, so this covers a failed lookup, which is
  // simply a no.
  EXPECT_FALSE(manager_process::is_manager_up_on("no-such-host.invalid", manager.port()));

  // Who holds the port, for callers that must not take a refusal for an empty port.
  using manager_process::PortAnswer;
  EXPECT_EQ(manager_process::port_answer("127.0.0.1", manager.port()), PortAnswer::Manager);
  EXPECT_EQ(manager_process::port_answer("127.0.0.1", app.port()), PortAnswer::OtherServer);
  EXPECT_EQ(manager_process::port_answer("127.0.0.1", locked_out.port()), PortAnswer::PasswordNeeded);
  EXPECT_EQ(manager_process::port_answer("127.0.0.1", testing_support::free_port()), PortAnswer::Nothing);
  // No bytes at all means that nobody is there, while bytes that are not HTTP still prove that
  // some server holds the port.
  EXPECT_EQ(manager_process::classify_health_answer(std::string()), PortAnswer::Nothing);
  EXPECT_EQ(manager_process::classify_health_answer(std::string("SSH-2.0-OpenSSH\r\n")), PortAnswer::OtherServer);

  auto sent = manager.requests();
  // One request comes from is_manager_up_on and one from port_answer; the call with the
  // unresolvable host never reached this server.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(manager.port()) +
                         "\r\nConnection: close\r\n\r\n");
}

TEST_F(ProbeTest, RunningTurnsAreTheWorkingSessionsOfTheList) {
  using manager_process::Turns;
  struct Case {
    std::string answer;
    Turns turns;
  };
  // Only the state field counts, so a session titled "working" is still idle. A refusal, an object
  // in place of the list, a list cut short or an entry that is not an object gives Unknown, never
  // Idle.
  const Case cases[] = {
      {http_answer(200, "[]"), Turns::Idle},
      {http_answer(200, R"([{"id":"a","state":"idle"},{"id":"b","state":"idle","title":"working"}])"), Turns::Idle},
      {http_answer(200, R"([{"id":"a","state":"idle"},{"id":"b","state":"working"}])"), Turns::Running},
      {http_answer(401, R"({"error":"Unauthorized"})"), Turns::Unknown},
      {http_answer(200, R"({"status":"ok","role":"manager"})"), Turns::Unknown},
      {http_answer(200, R"([{"id":"a","state":"idle"},)"), Turns::Unknown},
      {http_answer(200, R"([1])"), Turns::Unknown},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    EXPECT_EQ(manager_process::turns_on("127.0.0.1", server.port()), c.turns) << c.answer;
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nConnection: close\r\n\r\n");
  }
  // Nobody answering is Unknown as well, so a failed request cannot pass for an idle manager.
  EXPECT_EQ(manager_process::turns_on("127.0.0.1", testing_support::free_port()), Turns::Unknown);
}

TEST_F(ProbeTest, ShutdownRequestIsSentAsIs) {
  CannedServer s(http_answer(200, R"({"ok":true})"));
  manager_process::post_shutdown_on("127.0.0.1", s.port());
  auto sent = s.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The POST has no body and says so with a zero length, so the server need not wait for more.
  EXPECT_EQ(sent[0], "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ProbeTest, ServerPasswordTravelsWithEveryRequest) {
  ::setenv("TOLVANE_SERVER_PASSWORD", "s3cret", 1);
  CannedServer s(http_answer(200, R"({"status":"ok","role":"manager"})"));
  EXPECT_TRUE(manager_process::is_manager_up_on("127.0.0.1", s.port()));
  manager_process::post_shutdown_on("127.0.0.1", s.port());
  auto sent = s.requests();
  // Both the health probe and the shutdown request were recorded, and each must carry the
  // credentials.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_NE(r.find("\r\nAuthorization: Basic OnMzY3JldA==\r\n"), std::string::npos) << r;
  // An empty password is no password.
  ::setenv("TOLVANE_SERVER_PASSWORD", "", 1);
  EXPECT_EQ(manager_process::server_password(), std::nullopt);
  // An IPv6 address is put in brackets in the Host header, as its own colons would otherwise run
  // into the port. Without a password there is no Authorization line.
  EXPECT_EQ(manager_process::health_request("::1", 80, std::nullopt),
            "GET /api/health HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n");
}

TEST_F(ProbeTest, PortHolderFoundAtTheLockedHostToo) {
  // 127.0.0.2 is loopback on Linux but not where the wildcard probe looks.
  CannedServer other(http_answer(200, R"({"role":"manager"})"), "127.0.0.2");
  // Port 0 is no usable port, so the checks below would prove nothing with it.
  ASSERT_NE(other.port(), 0);
  EXPECT_FALSE(manager_process::manager_holds_port("0.0.0.0", other.port()));
  write_file(dir() / "manager.lock", R"({"pid":1,"hostname":"127.0.0.2"})");
  EXPECT_TRUE(manager_process::manager_holds_port("0.0.0.0", other.port()));
  // This call takes no host, so it can find the server only through the one in the lock.
  EXPECT_TRUE(manager_process::is_manager_up(other.port()));
}

}  // namespace
