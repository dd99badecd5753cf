// Under confirm and deny, web_fetch and the agent's browser never reach this manager's own
// port on a local address nor a link-local address, redirects included (judged on the address
// connected to); other local servers stay reachable, and under allow nothing changes. Two
// loopback servers stand for the manager and a developer's server; the link-local refusal
// happens before any connection, so nothing leaves the loopback addresses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "../tools/scripted_questions.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"
#include "tools/local_address.hpp"
#include "tools/tools.hpp"

namespace {

using guard::Policy;

// A loopback server answering `text` at /page, and redirects at /to/<port>/<path> to
// http://127.0.0.1:<port>/<path> and at /metadata to the cloud metadata address.
struct Server {
  explicit Server(std::string text) {
    srv.Get("/page", [text](const httplib::Request&, httplib::Response& r) { r.set_content(text, "text/plain"); });
    srv.Get("/api/debug/stream-capture", [text](const httplib::Request&, httplib::Response& r) {
      r.set_content(text + ": every conversation", "text/plain");
    });
    srv.Get("/to/(\\d+)/(.*)", [](const httplib::Request& q, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "http://localhost:" + std::string(q.matches[1]) + "/" + std::string(q.matches[2]));
    });
    srv.Get("/metadata", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "http://169.254.169.254/latest/meta-data/");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
  }
  ~Server() {
    srv.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  httplib::Server srv;
  std::thread thread;
  int port = 0;
};

class LocalAddressTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    app->server_base_url.set("http://127.0.0.1:" + std::to_string(manager.port));
  }
  tools::Tools handle(Policy policy) {
    tools::Tools t(tools::ToolContext{}, questions, app, "s", "m");
    t.guard = std::make_shared<const guard::Guard>();
    t.policy = policy;
    return t;
  }
  std::shared_ptr<testing_support::ScriptedQuestions> questions = std::make_shared<testing_support::ScriptedQuestions>();
  std::shared_ptr<app_state::AppState> app;
  Server manager{"manager"}, dev{"dev server"};
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LocalAddressTest, TheManagersPortAndLinkLocalAddressesAreOffLimitsUnderDeny) {
  auto t = handle(Policy::Deny);
  const std::string to_manager = dev.url("/to/" + std::to_string(manager.port) + "/api/debug/stream-capture");
  for (const std::string& u : {manager.url("/api/debug/stream-capture"), to_manager, dev.url("/metadata"),
                               std::string("http://169.254.169.254/latest/meta-data/"),
                               "http://[fe80::1]:" + std::to_string(dev.port) + "/page"}) {
    std::string got = t.web_fetch(u);
    EXPECT_TRUE(got.starts_with("⛔ the guard refused reading \"" + u + "\" — it connects to ")) << got;
    EXPECT_FALSE(has(got, "every conversation")) << got;
  }
  EXPECT_TRUE(has(t.web_fetch(manager.url("/page")), "the port of this manager's own API"));
  EXPECT_TRUE(has(t.web_fetch(dev.url("/metadata")), "169.254.169.254 port 80, a link-local address"));
  // Another local server stays reachable, directly and through a redirect.
  EXPECT_EQ(t.web_fetch(dev.url("/page")), "URL: " + dev.url("/page") + "\n\ndev server");
  EXPECT_TRUE(has(t.web_fetch(dev.url("/to/" + std::to_string(dev.port) + "/page")), "dev server"));
  EXPECT_TRUE(questions->asked.empty());
  // The browser is stopped before it goes there.
  for (const std::string& u : {manager.url("/page"), std::string("http://169.254.169.254/")})
    EXPECT_TRUE(t.browser_open(u, false).starts_with("⛔ the guard refused reading")) << u;
}

TEST_F(LocalAddressTest, ConfirmAsksAndAllowChangesNothing) {
  auto t = handle(Policy::Confirm);
  const std::string u = manager.url("/api/debug/stream-capture");
  questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_EQ(t.web_fetch(u), "⛔ the guard refused reading \"" + u + "\" — not approved");
  ASSERT_EQ(questions->asked.size(), 1u);
  EXPECT_EQ(questions->asked[0].question, "reading \"" + u + "\" — it connects to 127.0.0.1 port " +
                                              std::to_string(manager.port) + ", the port of this manager's own API");
  questions->reply(std::vector<std::string>{"Allow"});
  EXPECT_EQ(t.web_fetch(u), "URL: " + u + "\n\nmanager: every conversation");

  auto open = handle(Policy::Allow);
  EXPECT_EQ(open.web_fetch(u), "URL: " + u + "\n\nmanager: every conversation");
  EXPECT_TRUE(has(open.web_fetch(dev.url("/to/" + std::to_string(manager.port) + "/page")), "manager"));
  EXPECT_FALSE(open.browser_open(manager.url("/page"), false).starts_with("⛔"));
  EXPECT_EQ(questions->asked.size(), 2u);
}

TEST(LocalAddress, UrlsAndBaseAddresses) {
  using tools::local_address::host_port;
  EXPECT_EQ(tools::local_address::port_of_base_url("http://127.0.0.1:8090"), 8090);
  auto hp = host_port("https://user@[fe80::1]:8443/x?y");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "fe80::1");
  EXPECT_EQ(hp->port, 8443);
  EXPECT_EQ(host_port("http://169.254.169.254/latest")->port, 80);
  EXPECT_FALSE(host_port("file:///etc/passwd"));
  // An IPv4 address carried in an IPv6 one is judged as itself.
  EXPECT_TRUE(tools::local_address::host_refusal({"::ffff:169.254.1.1", 80}, 0));
  EXPECT_FALSE(tools::local_address::host_refusal({"127.0.0.1", 8091}, 8090));
  EXPECT_TRUE(tools::local_address::host_refusal({"127.0.0.2", 8090}, 8090));
}

}  // namespace
