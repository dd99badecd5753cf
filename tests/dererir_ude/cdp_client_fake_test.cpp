// The DevTools client against a loopback WebSocket fake that sends what a browser never does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "fake_websocket.hpp"

using namespace dererir_ude::cdp::client;
using core::json::Json;
using fake_ws::Frame;

namespace {

int64_t id_of(const std::string& text) { return Json::parse(text)["id"].get<int64_t>(); }
std::string method_of(const std::string& text) { return Json::parse(text)["method"]; }
// The body is pasted in as raw text, neither escaped nor checked, so a case can also build a reply
// that isn't valid JSON. With id 3 and the body "result":{} it gives {"id":3,"result":{}}.
std::string reply(int64_t id, const std::string& body) {
  return "{\"id\":" + std::to_string(id) + "," + body + "}";
}

// Replies {"result":{"echo":<method>}} to every command unless the method names a case.
std::vector<Frame> browserish(const std::string& text, size_t) {
  int64_t id = id_of(text);
  std::string m = method_of(text);
  if (m == "Err.both") return {Frame::text(reply(id, R"("result":{},"error":{"code":-32000,"message":"boom"})"))};
  if (m == "Err.noMessage") return {Frame::text(reply(id, R"("error":{"code":1})"))};
  if (m == "Err.notObject") return {Frame::text(reply(id, R"("error":"bad")"))};
  // No frame goes back, so the command stays pending until its limit passes or the connection
  // closes.
  if (m == "Never") return {};
  if (m == "IdLast") return {Frame::text(R"({"result":{"k":1},"id":)" + std::to_string(id) + "}")};
  // The value after "k": is missing, yet the id at the front still names the command that the
  // reply belongs to.
  if (m == "Broken") return {Frame::text(reply(id, R"("result":{"k":)"))};
  // Seven frames, of which only the last completes the command: an event in a binary frame, plain
  // text, a message with a string id, a fractional id, an event without params, a reply with the
  // right id but invalid UTF-8, and then the good reply.
  if (m == "Odd")
    return {Frame::bin(R"({"method":"Bin.event","params":{"a":1},"sessionId":"S1"})"),
            Frame::text("not json at all"),
            Frame::text(R"({"id":")" + std::to_string(id) + R"(","method":"Str.id"})"),
            Frame::text(R"({"id":1.5})"),
            Frame::text(R"({"method":"No.params","sessionId":7})"),
            Frame::bin(reply(id, "\"result\":{\"bad\":\"\xff\xfe\"}")),
            Frame::bin(reply(id, R"("result":{"via":"binary"})"))};
  // The reply follows all 1100 events on the same connection, so by the time send returns, the
  // client has already read the events.
  if (m == "Flood") {
    std::vector<Frame> out;
    for (int i = 0; i < 1100; ++i) out.push_back(Frame::text(R"({"method":"E","params":{"n":)" + std::to_string(i) + "}}"));
    out.push_back(Frame::text(reply(id, R"("result":{})")));
    return out;
  }
  return {Frame::text(reply(id, R"("result":{"echo":")" + m + "\"}"))};
}

// Uses EXPECT because the ASSERT macros only work in functions that return void; callers therefore
// have to check the pointer themselves. A null clock is passed on to connect as it is.
std::shared_ptr<CdpClient> open(const fake_ws::FakeWebSocketServer& s, std::shared_ptr<core::Clock> clock = nullptr) {
  auto c = CdpClient::connect(s.url(), 5.0, std::move(clock));
  EXPECT_TRUE(c.ok()) << c.error().message;
  return c.ok() ? *c : nullptr;
}

// Runs `send` on a thread and moves the manual clock once the command waits on it.
template <class F>
auto with_clock(core::ManualClock& clock, core::Clock::duration step, F send) {
  // The command blocks on the clock, so it needs a thread of its own. Advancing before it waits
  // could move the time ahead of the start of its limit, and it would then never time out.
  auto fut = std::async(std::launch::async, send);
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(step);
  return fut.get();
}

}  // namespace

TEST(CdpClientFake, FramesIdsRepliesAndErrors) {
  fake_ws::FakeWebSocketServer server({.script = browserish});
  auto c = open(server);
  ASSERT_TRUE(c);
  auto first = c->send("Target.getTargets", Json::object());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ((*first->result)["echo"], "Target.getTargets");
  auto second = c->send_session("Runtime.evaluate", Json{{"expression", "1"}}, "SID", 5.0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, 2);
  auto wire = server.received();
  ASSERT_EQ(wire.size(), 2u);
  // Compares the exact text: the key order is fixed, and sessionId is left out when the command
  // has no session.
  EXPECT_EQ(wire[0], R"({"id":1,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(wire[1], R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"SID"})");

  struct Case { const char* method; const char* text; };
  // An error wins over a result beside it, and "unknown error" stands in for a message that can't
  // be read, whether the error object lacks one or the error isn't an object at all.
  for (const Case& k : std::vector<Case>{{"Err.both", "CDP error for Err.both: boom"},
                                         {"Err.noMessage", "CDP error for Err.noMessage: unknown error"},
                                         {"Err.notObject", "CDP error for Err.notObject: unknown error"}}) {
    auto r = c->send(k.method, Json::object());
    ASSERT_FALSE(r.ok()) << k.method;
    EXPECT_EQ(r.error().message, k.text);
    EXPECT_EQ(CdpError::kind_of(r.error()), CdpErrorKind::Protocol);
  }
  EXPECT_EQ(c->pending_count(), 0u);

  // No Origin header goes with the handshake, and the path is the URL's.
  auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].rfind("GET /devtools/browser/fake HTTP/1.1", 0), 0u) << hs[0];
  EXPECT_EQ(hs[0].find("Origin:"), std::string::npos) << hs[0];
  EXPECT_EQ(hs[0].find("origin:"), std::string::npos) << hs[0];
}

TEST(CdpClientFake, OddMessagesAreSkippedOrBecomeEvents) {
  fake_ws::FakeWebSocketServer server({.script = browserish});
  auto c = open(server);
  ASSERT_TRUE(c);
  // Subscribed before the command is sent, since the events arrive ahead of its reply.
  auto events = c->on_event();
  auto r = c->send("Odd", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r->result)["via"], "binary");  // the invalid UTF-8 reply before it was skipped

  std::vector<CdpEvent> got;
  // No waiting is needed: the events came before the reply that send has already returned.
  for (auto e = events.try_recv(); e.kind == core::BroadcastRecv<CdpEvent>::Kind::Value; e = events.try_recv())
    got.push_back(*e.value);
  // Three of the seven frames are events; the plain text, the fractional id and the two replies
  // with the real id produce none.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "Bin.event");
  EXPECT_EQ(got[0].session_id, "S1");
  EXPECT_EQ(got[0].params, Json({{"a", 1}}));
  EXPECT_EQ(got[1].method, "Str.id");  // a string id is no reply
  EXPECT_EQ(got[2].method, "No.params");
  EXPECT_EQ(got[2].params, Json::object());
  // A sessionId that isn't a string counts as absent.
  EXPECT_FALSE(got[2].session_id);
  // The connection still works after all of it.
  EXPECT_TRUE(c->send("After", Json::object()).ok());
}

// Replies are handed to their caller as text and parsed there; a reply whose id comes last
// still finds its caller, and a broken reply fails its caller at once instead of timing out.
TEST(CdpClientFake, RepliesAreParsedByTheirCaller) {
  fake_ws::FakeWebSocketServer server({.script = browserish});
  auto c = open(server);
  ASSERT_TRUE(c);
  auto late = c->send("IdLast", Json::object());
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_EQ((*late->result)["k"], 1);
  // The reply is still matched by its id, so the caller gets the parse error without using up the
  // 5 second limit.
  auto broken = c->send_session("Broken", Json::object(), std::nullopt, 5.0);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "Serialization error: the reply to Broken is not a JSON object");
  EXPECT_TRUE(c->send("After", Json::object()).ok());
}

TEST(CdpClientFake, LaggingSubscriberIsToldWhatItMissed) {
  fake_ws::FakeWebSocketServer server({.script = browserish});
  auto c = open(server);
  ASSERT_TRUE(c);
  auto events = c->on_event();
  ASSERT_TRUE(c->send("Flood", Json::object()).ok());
  auto first = events.try_recv();
  ASSERT_EQ(first.kind, core::BroadcastRecv<CdpEvent>::Kind::Lagged);
  // Events are numbered from 0 and the oldest are dropped first. With a capacity of 1000, for
  // example, 100 would be skipped and the next event would carry n = 100.
  EXPECT_EQ(first.skipped, 1100u - kEventCapacity);
  auto next = events.try_recv();
  ASSERT_EQ(next.kind, core::BroadcastRecv<CdpEvent>::Kind::Value);
  EXPECT_EQ(next.value->params["n"], 1100 - static_cast<int>(kEventCapacity));
}

TEST(CdpClientFake, TimeoutsOnTheClientClock) {
  // The second command's frame makes the fake send the late reply of the first one.
  int64_t late_id = 0;
  // Remembers the id of the latest unanswered command: Never has id 1, then Slow overwrites it
  // with 2. Next, with id 3, triggers two replies, first the one for 2 and then its own. Ids start
  // at 1, so 0 can mean that nothing is owed.
  fake_ws::FakeWebSocketServer server({.script = [&](const std::string& text, size_t index) -> std::vector<Frame> {
    if (method_of(text) == "Never" || method_of(text) == "Slow") {
      late_id = id_of(text);
      return {};
    }
    std::vector<Frame> out;
    if (index > 0 && late_id) out.push_back(Frame::text(reply(late_id, R"("result":{"late":true})")));
    out.push_back(Frame::text(reply(id_of(text), R"("result":{"fresh":true})")));
    return out;
  }});
  auto clock = std::make_shared<core::ManualClock>();
  auto c = open(server, clock);
  ASSERT_TRUE(c);

  // The step equals the default limit of send, as the expected text shows; no real minute passes.
  auto never = with_clock(*clock, std::chrono::seconds(60), [&] { return c->send("Never", Json::object()); });
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message, "Command timed out after 60s: Never");
  EXPECT_EQ(CdpError::kind_of(never.error()), CdpErrorKind::Timeout);

  auto slow = with_clock(*clock, std::chrono::milliseconds(2500),
                         [&] { return c->send_session("Slow", Json::object(), std::nullopt, 2.5); });
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "Command timed out after 2.5s: Slow");
  EXPECT_EQ(c->pending_count(), 0u);

  auto next = c->send("Next", Json::object());  // the late reply for "Slow" arrives first
  ASSERT_TRUE(next.ok());
  // A reply whose command has given up must be dropped; handed to Next, it would show "late"
  // instead of "fresh".
  EXPECT_EQ((*next->result)["fresh"], true);
  EXPECT_EQ(c->pending_count(), 0u);
}

TEST(CdpClientFake, ClosedConnectionFailsEveryWaiter) {
  fake_ws::FakeWebSocketServer server({.script = [](const std::string& text, size_t) -> std::vector<Frame> {
    if (method_of(text) == "Drop") return {Frame::drop()};
    return {};
  }});
  // This clock is never advanced, so no command here can end by timing out; a close that misses a
  // waiter would show up as a hang.
  auto clock = std::make_shared<core::ManualClock>();
  auto c = open(server, clock);
  ASSERT_TRUE(c);
  std::vector<std::future<core::Result<CdpResponse>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return c->send("Wait", Json::object()); }));
  // Makes sure that all three commands are in flight before the drop; otherwise some could take
  // the already-closed path that is checked further down.
  ASSERT_TRUE(server.wait_received(3));
  auto drop = c->send("Drop", Json::object());
  ASSERT_FALSE(drop.ok());
  EXPECT_EQ(drop.error().message, "CDP error for Drop: websocket closed");
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "CDP error for Wait: websocket closed");
  }
  EXPECT_EQ(c->pending_count(), 0u);

  // After the close every command fails at once, without waiting for its limit, and
  // leaves nothing behind.
  EXPECT_TRUE(c->is_closed());
  auto r = c->send_session("Late", Json::object(), std::nullopt, 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "CDP error for Late: websocket closed");
  EXPECT_EQ(CdpError::kind_of(r.error()), CdpErrorKind::Protocol);
  EXPECT_EQ(c->pending_count(), 0u);
}

TEST(CdpClientFake, ConnectFailures) {
  fake_ws::FakeWebSocketServer stalled({.stall_handshake = true});
  // No clock is passed, so the 0.2 seconds are real time. The limit covers the WebSocket handshake
  // too and is reported under the name "connect".
  auto t = CdpClient::connect(stalled.url(), 0.2);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "Command timed out after 0.2s: connect");
  EXPECT_EQ(CdpError::kind_of(t.error()), CdpErrorKind::Timeout);

  uint16_t dead_port;
  {
    // The server lives only for this block: once it is destroyed its port has no listener, and the
    // connection below is refused.
    fake_ws::FakeWebSocketServer gone({});
    dead_port = gone.port();
  }
  auto refused = CdpClient::connect("ws://127.0.0.1:" + std::to_string(dead_port) + "/x", 5.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CdpError::kind_of(refused.error()), CdpErrorKind::WebSocket);
  EXPECT_EQ(refused.error().message.rfind("WebSocket connection failed: ", 0), 0u);
}

TEST(CdpClientFake, TlsConnectionsVerifyThePeer) {
  auto identity = fake_ws::self_signed_identity();
  fake_ws::FakeWebSocketServer server({.script = browserish, .tls = identity});
  ASSERT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u);

  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because a later setenv may overwrite or free what getenv returned.
  std::string saved_value = saved ? saved : "";
  auto restore = [&] { saved ? ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); };

  // A certificate nobody trusts is refused.
  auto untrusted = CdpClient::connect(server.url(), 5.0);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(CdpError::kind_of(untrusted.error()), CdpErrorKind::WebSocket);
  EXPECT_TRUE(server.received().empty());

  auto pem = std::filesystem::temp_directory_path() / ("cdp-tls-" + std::to_string(::getpid()) + ".pem");
  { std::ofstream(pem) << identity.cert_pem; }
  ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
  // Once the certificate is trusted, the same server must be reachable both by IP address and by
  // host name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto c = CdpClient::connect("wss://" + host + ":" + std::to_string(server.port()) + "/devtools/page/1", 5.0);
    ASSERT_TRUE(c.ok()) << host << ": " << c.error().message;
    auto r = (*c)->evaluate("S", "1", true, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // evaluate returns the result object itself, not the response around it, so the echo is found
    // at the top level.
    EXPECT_EQ((*r)["echo"], "Runtime.evaluate");
  }
  restore();
  std::filesystem::remove(pem);
}
