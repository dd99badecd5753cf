// Two real managers on the routing relay: owner A (with a server password) shares its
// instance, requester B connects with the key, A approves, and B's interface calls and event
// streams reach A through the relay until the share is disconnected or B restarts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "binary_util.hpp"
#include "core/base64.hpp"
#include "core/tempfile.hpp"
#include "event_stream.hpp"
#include "fake_relay.hpp"
#include "http_client.hpp"
#include "process_support.hpp"

namespace {

using Json = core::json::Json;
using testing_support::FakeRoutingRelay;

// Started with this password, A answers 401 to a caller without it, so the Basic header built in
// SetUp has to carry the same value. B gets no password, and its auth list stays empty.
constexpr const char* kPassword = "owner-pw";

struct Manager {
  uint16_t port = 0;
  std::vector<std::string> auth;  // headers every call carries
};

// A runs in the data folder and on the port that BinaryTest prepares, B in dir_b_ on a free port.
// SetUp starts neither of them: the test writes each bridge.json first and then calls start_at.
class TwoManagersTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    auto d = core::TempDir::create("mgr-b");
    ASSERT_TRUE(d.ok());
    dir_b_.emplace(std::move(*d));
    a_.port = port_;
    a_.auth = {"Authorization: Basic " + core::base64_encode(std::string(":") + kPassword)};
    b_.port = testing_support::free_port();
  }

  void write_bridge(const fs::path& data_dir, const Json& cfg) {
    testing_support::write_file(data_dir / "config" / "bridge.json", cfg.dump());
  }

  // The first env_set entry is overwritten by position, so this relies on options() putting the
  // data folder variable first. If that order changed, B would run on the wrong folder.
  core::process::Child start_at(const fs::path& data_dir, uint16_t port, Env env = {}) {
    auto o = options({"manager", "--port", std::to_string(port)}, std::move(env));
    o.env_set[0].second = data_dir.string();
    o.env_set.emplace_back("HOME", data_dir.string());
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
    auto child = core::process::spawn(o);
    EXPECT_TRUE(child.ok());
    // A failed spawn is recorded by the EXPECT above and gives an empty Child. The test then goes
    // on and stops at the up() check.
    return child.ok() ? std::move(*child) : core::process::Child{};
  }

  test_client::Reply call(const Manager& m, const std::string& method, const std::string& path,
                          const std::optional<Json>& body = std::nullopt, std::vector<std::string> extra = {}) {
    test_client::Call c;
    c.method = method;
    c.url = "http://127.0.0.1:" + std::to_string(m.port) + path;
    c.headers = m.auth;
    for (auto& h : extra) c.headers.push_back(std::move(h));
    // Without a body neither the content type nor send_body is set, so a GET stays a plain GET.
    if (body) {
      c.headers.push_back("Content-Type: application/json");
      c.body = body->dump();
      c.send_body = true;
    }
    return test_client::request(c);
  }
  // A body that does not parse becomes a null Json instead of an error, so a polled comparison
  // such as ["active"] == true just fails and is tried again.
  static Json json_of(const test_client::Reply& r) {
    auto v = core::json::parse(r.body);
    return v.ok() ? *v : Json();
  }
  bool up(const Manager& m) {
    return eventually([&] { return call(m, "GET", "/api/health").status == 200; });
  }
  template <class F>
  bool eventually(F&& f, int seconds = 20) {
    // The limit is stretched by kTimeScale: with a scale of 3, the default 20 seconds become 60.
    // The predicate runs about every 50 ms, so whatever it calls must bear being repeated.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * testing_support::kTimeScale);
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
  }
  // An event stream of `m` (with its credentials) as a frame reader.
  std::unique_ptr<testing_support::FrameReader> stream(const Manager& m, const std::string& path) {
    // A raw socket is used because the answer stays open and has to be read frame by frame while
    // the test goes on with other calls.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m.port) + "\r\n";
    for (const auto& h : m.auth) req += h + "\r\n";
    req += "\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // A timeout, an error or a closed connection ends the loop with whatever has arrived. The
      // status check below then decides whether that was a usable answer.
      if (::poll(&p, 1, 10000 * testing_support::kTimeScale) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find(" 200 ") == std::string::npos) {
      ::close(fd);
      return nullptr;
    }
    // One recv can bring the header and the first events together. What follows the blank line is
    // passed to the reader as its first bytes; dropped, it would cost the test an event or break
    // the chunk framing.
    size_t end = head.find("\r\n\r\n");
    bool chunked = head.find("chunked") != std::string::npos;
    // From here on the descriptor belongs to the reader and is not closed in this function, unlike
    // on the failure paths above.
    return std::make_unique<testing_support::FrameReader>(fd, chunked, end == std::string::npos ? "" : head.substr(end + 4));
  }
  // Reads events until one of `type` arrives; its data (null when none came).
  Json wait_event(testing_support::FrameReader& r, const std::string& type) {
    // Frames of other types are read and thrown away, so two waits on one stream must follow the
    // order in which their events arrive. The deadline is checked between frames, and a wait begun
    // just before it can overrun by about 2 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testing_support::kTimeScale);
    while (std::chrono::steady_clock::now() < until) {
      auto f = testing_support::next_frame(r, std::chrono::seconds(2));
      if (f && f->type == type) return f->data;
    }
    return nullptr;
  }

  FakeRoutingRelay relay_;
  std::optional<core::TempDir> dir_b_;
  Manager a_, b_;
};

// Each stage builds on the one before. ASSERT stops the test where the later steps would have
// nothing to work on, EXPECT lets it go on.
TEST_F(TwoManagersTest, AShareApprovedByItsOwnerCarriesCallsAndStreamsUntilItEnds) {
  // Both managers name the same relay port and differ by service: "alpha" is A and "beta" is B in
  // every later check.
  write_bridge(dir(), Json{{"local_port", relay_.port()}, {"remote", {{"service", "alpha"}}}, {"device_name", "Owner"}});
  write_bridge(dir_b_->path(), Json{{"local_port", relay_.port()}, {"remote", {{"service", "beta"}}}});
  auto a = start_at(dir(), a_.port, {{"TOLVANE_SERVER_PASSWORD", kPassword}});
  auto b = start_at(dir_b_->path(), b_.port);
  ASSERT_TRUE(up(a_));
  ASSERT_TRUE(up(b_));
  // Shows that the password is in force. B's later calls therefore get through because of the
  // share and not because A is open to everybody.
  EXPECT_EQ(test_client::get("http://127.0.0.1:" + std::to_string(a_.port) + "/api/health").status, 401);

  // A, connected to the relay, switches sharing on: the open session advertises it.
  ASSERT_TRUE(eventually([&] {
    auto m = relay_.managers();
    return std::find(m.begin(), m.end(), "alpha") != m.end();
  }));
  auto shared = json_of(call(a_, "PUT", "/api/settings/bridge/share", Json{{"enabled", true}, {"name", "Desk"}}));
  std::string key = shared["share"]["key"];
  ASSERT_EQ(key.size(), 48u);
  ASSERT_TRUE(relay_.wait_published("alpha", true)) << "A advertises its share with its entries";
  // B must be on the relay too before it can ask for the share.
  ASSERT_TRUE(eventually([&] { return json_of(call(b_, "GET", "/api/bridge/shares"))["connected"] == true; }));

  // B asks; A sees the request on its event stream and approves it.
  auto a_events = stream(a_, "/api/events");
  ASSERT_TRUE(a_events);
  // A's stream is already open at this point. If B asked first, the request event could pass
  // before anyone was reading.
  auto r = call(b_, "POST", "/api/bridge/share/connect", Json{{"share_key", key}});
  // The answer comes before A has decided: pending means only that the request was delivered.
  ASSERT_EQ(json_of(r), Json::parse(R"({"ok":true,"pending":true})")) << r.body;
  Json asked = wait_event(*a_events, "bridge.share.request");
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["requester_service"], "beta");
  std::string rid = asked["request_id"];
  // The request is listed in A's settings as well as sent as an event, so an owner who opens the
  // page later can still find its id.
  Json pending = json_of(call(a_, "GET", "/api/settings/bridge"))["share"]["pending_requests"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["request_id"], rid);
  ASSERT_EQ(call(a_, "POST", "/api/bridge/share/connect/" + rid, Json{{"approved", true}}).status, 200);

  // The approval reaches B through the relay some time after A's own 200, hence the polling.
  ASSERT_TRUE(eventually([&] { return json_of(call(b_, "GET", "/api/remote/status"))["active"] == true; }));
  Json status = json_of(call(b_, "GET", "/api/remote/status"));
  EXPECT_EQ(status["service"], "alpha");
  EXPECT_FALSE(status["share"].contains("api_secret"));
  ASSERT_TRUE(eventually([&] {
    Json c = json_of(call(a_, "GET", "/api/bridge/share/connections"))["connections"];
    return c.is_array() && c.size() == 1 && c[0]["requester_service"] == "beta";
  }));

  // B's calls now reach A.
  auto created = call(a_, "POST", "/api/sessions", Json{{"title", "on A"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // sid_a is the marker for the rest of the test: a session list read through B that contains it
  // came from A, and one without it is B's own.
  std::string sid_a = json_of(created)["id"];
  auto listed = call(b_, "GET", "/api/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(sid_a), std::string::npos) << listed.body;
  EXPECT_EQ(listed.header("content-security-policy"), "sandbox");

  auto posted = call(b_, "POST", "/api/sessions", Json{{"title", "from B"}}, {"x-custom-b: secret-b"});
  ASSERT_EQ(posted.status, 200) << posted.body;
  std::string sid_b = json_of(posted)["id"];
  EXPECT_EQ(call(a_, "GET", "/api/sessions/" + sid_b).status, 200) << "the session was made on A";
  auto calls = relay_.webhook_calls();
  ASSERT_FALSE(calls.empty());
  // The last recorded call is B's POST, because the GET just above went straight to A's port and
  // not through the relay.
  const auto& post = calls.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.content_type, "application/json");
  for (const auto& h : post.header_names) EXPECT_NE(h, "x-custom-b");

  // B's event streams carry A's events through tunnels.
  auto global = stream(b_, "/api/events");
  ASSERT_TRUE(global);
  auto session = stream(b_, "/api/sessions/" + sid_a + "/events");
  ASSERT_TRUE(session);
  // A's own streams begin with a heartbeat: once it has come through, both tunnels stand.
  ASSERT_FALSE(wait_event(*session, "__heartbeat").is_null());
  ASSERT_FALSE(wait_event(*global, "__heartbeat").is_null());
  ASSERT_EQ(call(a_, "POST", "/api/sessions/" + sid_a + "/todos/clear", Json::object()).status, 200);
  Json todo = wait_event(*session, "todo.updated");
  EXPECT_FALSE(todo.is_null()) << "A's session event reached B";
  // sid_b is deleted and not sid_a, which is still needed below to tell A's list from B's.
  ASSERT_EQ(call(a_, "DELETE", "/api/sessions/" + sid_b).status, 200);
  Json removed = wait_event(*global, "session.removed");
  EXPECT_FALSE(removed.is_null()) << "A's global event reached B";

  // A restart ends remote mode; switched on again by hand, it works on A once more.
  global.reset();
  session.reset();
  { auto old = std::move(b); }
  // The old Child is destroyed at the end of the block above, before the new process takes over
  // the same port and data folder.
  b = start_at(dir_b_->path(), b_.port);
  ASSERT_TRUE(up(b_));
  EXPECT_EQ(json_of(call(b_, "GET", "/api/remote/status")), Json::parse(R"({"active":false})"));
  EXPECT_EQ(json_of(call(b_, "GET", "/api/sessions")).dump().find(sid_a), std::string::npos) << "B's own sessions";
  // Only the service name is sent, with no key and no second approval, so the grant from before
  // the restart has to have been kept. The call is repeated because B may answer health checks
  // before it is able to activate.
  ASSERT_TRUE(eventually([&] { return call(b_, "POST", "/api/remote/activate", Json{{"service", "alpha"}}).status == 200; }));
  EXPECT_NE(call(b_, "GET", "/api/sessions").body.find(sid_a), std::string::npos);

  // A drops the connection: B leaves remote mode.
  ASSERT_EQ(call(a_, "POST", "/api/bridge/share/disconnect", Json{{"requester_service", "beta"}}).status, 200);
  // B learns of the disconnect through the relay, so its own list is looked at only after the
  // status has changed.
  EXPECT_TRUE(eventually([&] { return json_of(call(b_, "GET", "/api/remote/status"))["active"] == false; }));
  EXPECT_EQ(call(b_, "GET", "/api/sessions").body.find(sid_a), std::string::npos) << "B's own sessions again";
}

}  // namespace
