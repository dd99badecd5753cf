// Plugin WebSockets against a loopback Beast server: ids, schemes, bad URLs and headers, the
// one-minute connect cap and the ten-minute receive cap on the clock, message kinds, a second
// receive in flight, pings and the pong reply, close frames, a dropped connection, oversized
// messages, a stalled peer, closing twice, and TLS trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "plugins/quickjs/websockets.hpp"
#include "test_support.hpp"
#include "trust_paths.hpp"

namespace fs = std::filesystem;
namespace pq = plugins::quickjs;
using namespace std::chrono_literals;
using core::json::Json;
using testing_support::kTimeScale;

namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::milliseconds(5000 * kTimeScale)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

class WebSockets : public testing_support::DataDirTest {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  pq::WsTable table;
  void SetUp() override {
    DataDirTest::SetUp();
    table.clock = clock;
  }
  void TearDown() override {
    table.map.clear();
    DataDirTest::TearDown();
  }
  std::string connect(const std::string& url, const std::string& headers = "", uint64_t ms = 5000) {
    return pq::ws_connect(table, url, headers, ms, {});
  }
  uint64_t open(const fake_ws::FakeWebSocketServer& s) {
    auto r = Json::parse(connect(s.url()));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r.value("id", uint64_t{0});
  }
  // A receive that must be answered without any clock movement; one that is not answered in
  // real time is let go (as a time-out) by moving the clock past its limit.
  std::string recv(uint64_t id, uint64_t ms = 1000) {
    auto f = std::async(std::launch::async, [&] { return pq::ws_recv(table, id, ms, {}); });
    if (f.wait_for(10s * kTimeScale) != std::future_status::ready) clock->advance(std::chrono::milliseconds(ms));
    return f.get();
  }
  // Moves the clock once the waiter `f` stands for is waiting on it.
  template <class T>
  void advance_when_waiting(std::future<T>& f, std::chrono::milliseconds d) {
    ASSERT_TRUE(eventually([&] { return clock->waiters() >= 1; }));
    ASSERT_EQ(f.wait_for(20ms), std::future_status::timeout);
    clock->advance(d);
  }
};

uint16_t dead_port() {
  fake_ws::FakeWebSocketServer gone({});
  return gone.port();
}

TEST_F(WebSockets, IdsSchemesUrlsAndHeaders) {
  fake_ws::FakeWebSocketServer s({});
  EXPECT_EQ(connect(s.url()), R"({"ok":true,"id":1})");
  const std::string dead = "ws://127.0.0.1:" + std::to_string(dead_port()) + "/";
  auto r = Json::parse(connect(dead));
  EXPECT_EQ(r["error"].get<std::string>().rfind("ws connect: ", 0), 0u) << r.dump();
  for (const std::string url : {"http://127.0.0.1:1/", "https://127.0.0.1:1/", "WS://127.0.0.1:1/", "localhost:80"})
    EXPECT_EQ(connect(url), Json({{"ok", false}, {"error", "unsupported scheme (use ws:// or wss://): '" + url + "'"}}).dump())
        << url;
  for (const std::string url : {"ws://[::1", "ws://a b/", "ws:///x"}) {
    auto e = Json::parse(connect(url))["error"].get<std::string>();
    EXPECT_EQ(e.rfind("bad url '" + url + "': ", 0), 0u) << e;
    EXPECT_GT(e.size(), ("bad url '" + url + "': ").size()) << e;
  }
  EXPECT_EQ(connect(s.url(), R"({"Bad Name":"x"})"),
            R"({"ok":false,"error":"request build: invalid HTTP header name 'Bad Name'"})");
  EXPECT_EQ(Json::parse(connect(s.url(), R"({"X-A":"1\r\nX-B: 2"})"))["error"].get<std::string>().rfind("request build: ", 0),
            0u);
  // Headers that are no JSON object add nothing; number members are skipped.
  for (const char* h : {"", "not json", "null", "[1]"}) EXPECT_EQ(Json::parse(connect(s.url(), h))["ok"], true) << h;
  ASSERT_EQ(connect(s.url(), R"({"X-One":"a","X-Num":5,"Sec-WebSocket-Protocol":"chat"})"), R"({"ok":true,"id":6})");
  ASSERT_TRUE(s.wait_handshakes(6));
  const std::string last = s.handshakes().back();
  EXPECT_NE(last.find("X-One: a\r\n"), std::string::npos) << last;
  EXPECT_NE(last.find("Sec-WebSocket-Protocol: chat\r\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("X-Num"), std::string::npos) << last;
  EXPECT_NE(last.find("GET /devtools/browser/fake HTTP/1.1"), std::string::npos) << last;
}

TEST_F(WebSockets, ConnectLimitIsCappedAtOneMinute) {
  fake_ws::FakeWebSocketServer s({.stall_handshake = true});
  auto f = std::async(std::launch::async, [&] { return connect(s.url(), "", 120000); });
  advance_when_waiting(f, 59999ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(f.get(), R"({"ok":false,"error":"ws connect: timed out after 60000ms"})");
  EXPECT_EQ(connect(s.url(), "", 0), R"({"ok":false,"error":"ws connect: timed out after 0ms"})");
  EXPECT_EQ(table.next.load(), 1u);  // no id used
}

TEST_F(WebSockets, MessageKindsAndReceiveRules) {
  fake_ws::FakeWebSocketServer s({});
  const uint64_t id = open(s);
  // Nothing there: a zero limit times out and the connection stays usable.
  EXPECT_EQ(recv(id, 0), R"({"ok":false,"timeout":true})");
  s.send({fake_ws::Frame::text("héllo"), fake_ws::Frame::bin(std::string("\x00\xff", 2))});
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"text","data":"héllo"})");
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"binary","b64":"AP8="})");

  // A second receive while one waits fails at once; the first still gets the next message.
  auto first = std::async(std::launch::async, [&] { return recv(id, 5000); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() >= 1; }));
  EXPECT_EQ(recv(id), R"({"ok":false,"error":"recv already in flight"})");
  s.send({fake_ws::Frame::text("next")});
  EXPECT_EQ(first.get(), R"({"ok":true,"kind":"text","data":"next"})");

  // A ping is reported and answered with an empty pong besides the client's own echo.
  s.send({fake_ws::Frame::ping_with("p")});
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"ping"})");
  ASSERT_TRUE(eventually([&] { return s.pongs().size() >= 2; }));
  auto pongs = s.pongs();
  EXPECT_NE(std::find(pongs.begin(), pongs.end(), ""), pongs.end());
  EXPECT_NE(std::find(pongs.begin(), pongs.end(), "p"), pongs.end());

  s.send({fake_ws::Frame::pong_with("q")});
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"pong"})");

  EXPECT_EQ(pq::ws_send(table, id, "up", {}), R"({"ok":true})");
  ASSERT_TRUE(s.wait_received(1));
  EXPECT_EQ(s.received().back(), "up");

  s.send({fake_ws::Frame::close_with("bye")});
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"close","data":"bye"})");
  EXPECT_EQ(recv(id), R"({"ok":false,"error":"unknown websocket id"})");
  EXPECT_EQ(pq::ws_send(table, id, "x", {}), R"({"ok":false,"error":"unknown websocket id"})");

  const uint64_t quiet = open(s);
  s.send({fake_ws::Frame::close_with("")});
  EXPECT_EQ(recv(quiet), R"({"ok":true,"kind":"close","data":""})");

  const uint64_t dropped = open(s);
  s.drop_all();
  auto r = Json::parse(recv(dropped));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["eof"], true);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(recv(dropped), R"({"ok":false,"error":"unknown websocket id"})");
}

TEST_F(WebSockets, ReceiveLimitIsCappedAtTenMinutes) {
  fake_ws::FakeWebSocketServer s({});
  const uint64_t id = open(s);
  auto f = std::async(std::launch::async, [&] { return recv(id, 3600000); });
  advance_when_waiting(f, 599999ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(f.get(), R"({"ok":false,"timeout":true})");
  s.send({fake_ws::Frame::text("later")});
  EXPECT_EQ(recv(id), R"({"ok":true,"kind":"text","data":"later"})");
}

TEST_F(WebSockets, OversizedMessageEndsTheConnection) {
  fake_ws::FakeWebSocketServer s({});
  const uint64_t id = open(s);
  s.send({fake_ws::Frame::text(std::string(pq::kMaxWsMessage, 'a')), fake_ws::Frame::text(std::string(pq::kMaxWsMessage + 1, 'b'))});
  auto whole = recv(id, 60000);
  EXPECT_EQ(whole.size(), pq::kMaxWsMessage + std::string(R"({"ok":true,"kind":"text","data":""})").size());
  auto r = Json::parse(recv(id, 60000));
  EXPECT_EQ(r["eof"], true) << r.dump();
  EXPECT_EQ(recv(id), R"({"ok":false,"error":"unknown websocket id"})");
}

TEST_F(WebSockets, StalledPeerTimesOutTheSend) {
  fake_ws::FakeWebSocketServer s({.stop_reading_after = 0});
  const uint64_t id = open(s);
  const std::string chunk(1 << 20, 'x');
  std::string last;
  for (int i = 0; i < 256 && last.empty(); ++i) {
    auto f = std::async(std::launch::async, [&] { return pq::ws_send(table, id, chunk, {}); });
    if (f.wait_for(300ms * kTimeScale) == std::future_status::ready) {
      ASSERT_EQ(f.get(), R"({"ok":true})");
      continue;
    }
    // This send waits on the full socket: five seconds of clock give the connection up.
    clock->advance(4999ms);
    const bool early = f.wait_for(50ms) == std::future_status::ready;
    clock->advance(1ms);
    std::string r = f.get();
    if (r == R"({"ok":true})") continue;  // only slow
    EXPECT_FALSE(early);
    last = r;
  }
  EXPECT_EQ(last, R"J({"ok":false,"error":"websocket send timed out (5s)"})J");
  EXPECT_EQ(recv(id, 0), R"({"ok":false,"error":"unknown websocket id"})");
}

TEST_F(WebSockets, CloseTwiceAndAReceiveInFlight) {
  fake_ws::FakeWebSocketServer s({});
  pq::ws_close(table, 77, {});  // never handed out
  const uint64_t id = open(s);
  ASSERT_TRUE(s.wait_handshakes(1));
  pq::ws_close(table, id, {});
  pq::ws_close(table, id, {});
  EXPECT_TRUE(eventually([&] { return s.open_connections() == 0; }));
  EXPECT_EQ(pq::ws_send(table, id, "x", {}), R"({"ok":false,"error":"unknown websocket id"})");

  // A receive under way ends with the connection the close ends, and the id stays gone.
  const uint64_t busy = open(s);
  auto f = std::async(std::launch::async, [&] { return recv(busy, 5000); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() >= 1; }));
  pq::ws_close(table, busy, {});
  EXPECT_EQ(f.get(), R"({"ok":false,"eof":true,"error":"connection closed"})");
  EXPECT_EQ(recv(busy), R"({"ok":false,"error":"unknown websocket id"})");
}

TEST_F(WebSockets, SecureConnectionsCheckTheSystemRoots) {
  auto identity = fake_ws::self_signed_identity();
  fake_ws::FakeWebSocketServer s({.tls = identity});
  const fs::path roots = dir() / "roots.pem";
  testing_support::write_file(roots, identity.cert_pem);
  const fs::path empty = dir() / "empty-roots";
  fs::create_directories(empty);
  // Not trusted: the self-signed certificate is refused.
  auto trust = std::make_unique<TrustPaths>(dir() / "none.pem", empty);
  auto r = Json::parse(connect(s.url()));
  EXPECT_EQ(r["error"].get<std::string>().rfind("ws connect: ", 0), 0u) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << r.dump();
  // Trusted, and the roots are read again for each connection.
  trust.reset();
  trust = std::make_unique<TrustPaths>(roots, empty);
  EXPECT_EQ(connect(s.url()), R"({"ok":true,"id":1})");
  const std::string by_name = "wss://localhost:" + std::to_string(s.port()) + "/";
  EXPECT_EQ(connect(by_name), R"({"ok":true,"id":2})");
  s.send({fake_ws::Frame::text("secret")});
  EXPECT_EQ(recv(2), R"({"ok":true,"kind":"text","data":"secret"})");
}

}  // namespace
