// The remote-mode filter and the proxy route against a recording relay entry on loopback:
// which paths stay local, what is forwarded (method, encoded path, query, Content-Type,
// entry secret) and how the remote's answer comes back.
#include <httplib.h>

#include <mutex>

#include "canned_server.hpp"
#include "remote_fixture.hpp"

namespace remote_tests {
namespace {

// `target` is the raw request target, still encoded and with its query. A header that was not sent
// is recorded as an empty string.
struct Seen {
  std::string method, target, content_type, secret, custom, body;
};

// A relay's API entry that records each request and answers as told.
class RecordingEntry {
 public:
  RecordingEntry() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test thread reads the list, so both take
        // the lock.
        std::lock_guard g(mu_);
        seen_.push_back({req.method, req.target, req.get_header_value("Content-Type"),
                         req.get_header_value("x-entry-secret"), req.get_header_value("x-custom"), req.body});
      }
      res.status = status_;
      if (type_.empty()) {
        res.body = answer_;
      } else {
        res.set_content(answer_, type_.c_str());
      }
    };
    server_.Get(".*", handler);
    server_.Delete(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    // Binding here, before the thread starts, makes port() valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordingEntry() {
    // listen_after_bind keeps the thread busy until stop() is called, so joining first would hang.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Call this between requests, as the handler reads these fields without taking `mu_`.
  void answer(int status, std::string body, std::string type) {
    status_ = status;
    answer_ = std::move(body);
    type_ = std::move(type);
  }
  // Returns a copy made under the lock, so a test can inspect it while the server goes on.
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string answer_ = R"({"remote":true})";
  std::string type_ = "application/json";
};

class FilterTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    write_config(Json{{"local_port", entry_.port()}});
    // The entry names EA and EB show up in the forwarded path as /webhook/EA/..., which tells the
    // tests which share was used.
    set_shares({Json{{"service", "a"}, {"api_entry", "EA"}, {"api_secret", "SA"}},
                Json{{"service", "b"}, {"api_entry", "EB"}, {"api_secret", ""}}});
  }
  // Whether the call reached the recording entry (and there, with which target).
  std::optional<std::string> forwarded_target(const std::string& method, const std::string& path,
                                              std::vector<std::string> headers = {}) {
    // The handler records a request before it answers and calls run one at a time, so a count that
    // has not grown after the call means the path stayed local, whatever status came back.
    size_t before = entry_.seen().size();
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = std::move(headers);
    (void)test_client::request(c);
    auto seen = entry_.seen();
    if (seen.size() == before) return std::nullopt;
    return seen.back().target;
  }

  // Already serving when SetUp asks for its port, since members are built with the fixture.
  RecordingEntry entry_;
};

TEST_F(FilterTest, WithRemoteModeOffEverythingStaysLocal) {
  for (const char* p : {"/api/sessions", "/api/healthz", "/api/remotex"}) EXPECT_FALSE(forwarded_target("GET", p)) << p;
}

TEST_F(FilterTest, LocalPathsStayAndTheRestIsForwarded) {
  app_->active_remote.set("a");
  struct Case {
    const char* path;
    std::optional<std::string> target;  // at the entry; none when kept local
  };
  // The near misses show how each rule matches. /api/health and /api/reports stay local as exact
  // paths, so /api/healthz and /api/reports/x go out. /api/remote covers itself and what is below
  // it, but not /api/remotex. /api/settings/bridge is a plain prefix, so bridgeX stays too.
  // /api/bridge/shares stays while /api/bridge goes. Encoded characters and a bare trailing ? must
  // arrive unchanged: a decoded %3F would start a query.
  const std::vector<Case> cases = {
      {"/api/remote", std::nullopt},
      {"/api/remote/status", std::nullopt},
      {"/api/health", std::nullopt},
      {"/api/health?x=1", std::nullopt},
      {"/api/reports", std::nullopt},
      {"/api/settings/bridge", std::nullopt},
      {"/api/settings/bridge/deploy", std::nullopt},
      {"/api/settings/bridgeX", std::nullopt},
      {"/api/bridge/shares", std::nullopt},
      {"/api/tolvane/status", std::nullopt},
      {"/index.html", std::nullopt},
      {"/api/remotex", "/webhook/EA/api/remotex"},
      {"/api/healthz", "/webhook/EA/api/healthz"},
      {"/api/bridge", "/webhook/EA/api/bridge"},
      {"/api/reports/x", "/webhook/EA/api/reports/x"},
      {"/api/", "/webhook/EA/api/"},
      {"/api/sessions?limit=5", "/webhook/EA/api/sessions?limit=5"},
      {"/api/sessions?", "/webhook/EA/api/sessions?"},
      {"/api/sessions/a/b/events", "/webhook/EA/api/sessions/a/b/events"},
      {"/api/sessions/abc/events/x", "/webhook/EA/api/sessions/abc/events/x"},
      {"/api/files/a%20b", "/webhook/EA/api/files/a%20b"},
      {"/api/files/x%3Fy", "/webhook/EA/api/files/x%3Fy"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_target("GET", c.path), c.target) << c.path;
}

TEST_F(FilterTest, TheInternalMarkKeepsACallLocalOnlyWithTheValueOne) {
  app_->active_remote.set("a");
  // The value is compared as text: 01 equals one as a number and is still forwarded.
  EXPECT_FALSE(forwarded_target("GET", "/api/sessions", {"x-tolvane-internal: 1"}));
  EXPECT_TRUE(forwarded_target("GET", "/api/sessions", {"x-tolvane-internal: true"}));
  EXPECT_TRUE(forwarded_target("GET", "/api/sessions", {"x-tolvane-internal: 01"}));
}

TEST_F(FilterTest, ForwardingKeepsMethodBodyAndContentTypeOnlyAndTheSecret) {
  app_->active_remote.set("a");
  test_client::Call c;
  c.method = "POST";
  c.url = url("/api/sessions");
  c.headers = {"Content-Type: application/json", "x-custom: nope", "Authorization: Bearer local", "x-company-id: c1"};
  c.body = R"({"title":"t"})";
  c.send_body = true;
  auto r = test_client::request(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"remote":true})");
  auto seen = entry_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"title":"t"})");
  // The secret comes from the share's own record; the caller sent none.
  EXPECT_EQ(seen[0].secret, "SA");
  // The header was sent to the local server, so an empty value here means the filter dropped it.
  EXPECT_EQ(seen[0].custom, "");

  // Share b has an empty secret: none is sent.
  EXPECT_EQ(call("DELETE", "/api/remote/b/api/sessions/s1").status, 200);
  EXPECT_EQ(entry_.seen().back().target, "/webhook/EB/api/sessions/s1");
  EXPECT_EQ(entry_.seen().back().secret, "");
}

TEST_F(FilterTest, ForwardedBodiesMayReachSixteenMebibytes) {
  app_->active_remote.set("a");
  test_client::Call c;
  c.method = "POST";
  c.url = url("/api/sessions");
  c.headers = {"Content-Type: application/octet-stream"};
  // 5 << 20 is 5242880 bytes.
  c.body = std::string(5 << 20, 'b');
  c.send_body = true;
  c.timeout_ms = 60000;
  EXPECT_EQ(test_client::request(c).status, 200);
  ASSERT_EQ(entry_.seen().size(), 1u);
  EXPECT_EQ(entry_.seen()[0].body.size(), size_t{5} << 20) << "past the local route's own limit";
  // One byte above 16 MiB, 16777217 in all. The status is checked as a range, so any client error
  // will do; what counts is that the entry's list stays at one request.
  c.body = std::string((16 << 20) + 1, 'b');
  auto r = test_client::request(c);
  EXPECT_GE(r.status, 400);
  EXPECT_LT(r.status, 500);
  EXPECT_EQ(entry_.seen().size(), 1u) << "a larger body is not forwarded";
}

TEST_F(FilterTest, TheProxyRouteNamesItsRemoteWhateverIsActive) {
  app_->active_remote.set("a");
  // %20 and %3F have to pass through both the route match and the forwarding without being
  // decoded.
  EXPECT_EQ(forwarded_target("GET", "/api/remote/b/api/files/a%20b?q=%3F"), "/webhook/EB/api/files/a%20b?q=%3F");
  // The proxy route works with no active remote as well.
  app_->active_remote.set(std::nullopt);
  EXPECT_EQ(forwarded_target("GET", "/api/remote/a/api/sessions"), "/webhook/EA/api/sessions");
  auto r = call("GET", "/api/remote/zzz/api/anything");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r), Json::parse(R"({"error":"remote app not found"})"));
}

TEST_F(FilterTest, ForwardedAnswersKeepStatusTypeAndBodyAndCannotRunScript) {
  app_->active_remote.set("a");
  // An unusual status shows that the code is passed on and not mapped to a common one.
  entry_.answer(418, "<script>alert(1)</script>", "text/html");
  auto r = call("GET", "/api/page");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  EXPECT_EQ(r.header("content-type"), "text/html");
  // The remote's page is served from the local origin. A bare sandbox policy stops its scripts
  // from running, and nosniff keeps the browser from guessing another type.
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

  // An answer without a Content-Type is served as JSON.
  CannedServer bare("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
  // The new port applies to the very next call, so the test can switch relays without a restart
  // and switch back afterwards.
  write_config(Json{{"local_port", bare.port()}});
  r = call("GET", "/api/page");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "plain");
  write_config(Json{{"local_port", entry_.port()}});

  // A large answer streams through whole.
  std::string big(3 << 20, 'z');
  entry_.answer(200, big, "application/octet-stream");
  r = call("GET", "/api/big");
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body, big);
}

TEST_F(FilterTest, MissingEntryAndUnreachableRelayAreAnswered) {
  // A listed share without an entry gives 503, while a name that is not in the list, like "gone"
  // below, gives 404.
  set_shares({Json{{"service", "off"}}});
  app_->active_remote.set("off");
  auto r = call("GET", "/api/sessions");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json_of(r), Json::parse(R"x({"error":"remote app has no API entry (offline or old version)"})x"));
  app_->active_remote.set("gone");
  EXPECT_EQ(call("GET", "/api/sessions").status, 404);

  set_shares({Json{{"service", "a"}, {"api_entry", "EA"}}});
  // Nothing is expected to listen on port 1, so the connect fails and becomes a 502. The reason
  // after the prefix is left open.
  write_config(Json{{"local_port", 1}});
  app_->active_remote.set("a");
  r = call("GET", "/api/sessions");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind("bridge unreachable: ", 0), 0u) << r.body;
}

}  // namespace
}  // namespace remote_tests
