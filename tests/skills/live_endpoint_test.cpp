// The live side of built-in endpoints: tv.emit into a real connector manager, WebSocket
// handles against a loopback WebSocket server, background sessions on a manual clock and a
// skill's built-in endpoint server over real HTTP.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "connectors/manager.hpp"
#include "core/background.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "http_client.hpp"
#include "skill_fixture.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/emit.hpp"
#include "skills/embedded/helpers.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/embedded/session.hpp"
#include "skills/embedded/state.hpp"
#include "skills/embedded/ws.hpp"
#include "test_support.hpp"

using core::json::Json;
namespace se = skills::embedded;
using connectors::manager::ConnectorManager;
using connectors::manager::InboundDeleted;

namespace {

// Scales the upper limits of waits on real time, so a slow machine gets more room. Waits that are
// expected to run out, such as ws_recv(h, 100), stay unscaled, because scaling them would only
// make a passing run longer.
constexpr auto kScale = testing_support::kTimeScale;

// Polls f about every 5 ms on the real steady clock, so it still works while a test holds the
// sockets on a manual clock. f may run many times, so it must tolerate being repeated.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000 * kScale)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit: a condition that came true during the final sleep still counts.
  return f();
}

// The order of the fields matters: the manager is built on root's path and rx subscribes to the
// manager. Destruction runs the other way, so the temporary directory goes last.
struct Channels {
  core::TempDir root = core::TempDir::create("channels").value();
  std::shared_ptr<ConnectorManager> manager = std::make_shared<ConnectorManager>(root.path());
  core::BroadcastReceiver<connectors::manager::InboundEvent> rx = manager->subscribe_inbound();

  // Takes out whatever is waiting and returns without blocking. Events are consumed, so a second
  // call shows just what arrived since the first; the tests use that to prove that a step
  // published nothing.
  std::vector<connectors::manager::InboundEvent> drain() {
    std::vector<connectors::manager::InboundEvent> out;
    for (;;) {
      auto r = rx.try_recv();
      using K = decltype(r)::Kind;
      // Lagged is not the end of the queue. Returning here would lose the events that can still be
      // read behind it.
      if (r.kind == K::Lagged) continue;
      if (r.kind != K::Value) return out;
      out.push_back(std::move(*r.value));
    }
  }
};

// ---- tv.emit ------------------------------------------------------------------------------

TEST(EndpointEmit, MessagesTypingAndDeletions) {
  Channels ch;
  // The stored channel is where the message's workspace comes from: "c" gives "ws1", while the
  // unknown id "nope" further down gives an empty one.
  ch.manager->with_store([](auto& s) {
    connectors::Channel c;
    c.id = "c";
    c.workspace = "ws1";
    s.put(c);
  });
  se::EmitSink sink{"c", ch.manager};
  // Publishes one event and drains at once, which relies on the event being in the receiver when
  // publish_channel_event returns. No event and an event that is not a message both give nullopt,
  // so callers assert on the result before reading it.
  auto msg = [&](const std::string& ev) -> std::optional<connectors::InboundMessage> {
    se::publish_channel_event(sink, ev);
    auto got = ch.drain();
    if (got.empty()) return std::nullopt;
    EXPECT_EQ(got.size(), 1u);
    auto* m = std::get_if<connectors::InboundMessage>(&got[0]);
    return m ? std::optional(*m) : std::nullopt;
  };

  auto m = msg(R"({"peer":"p","text":"hi"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel_id, "c");
  EXPECT_EQ(m->workspace, "ws1");
  EXPECT_EQ(m->peer, "p");
  EXPECT_EQ(m->text, "hi");
  // With no id in the event, one is made up: the prefix "c:" and 12 more characters, 14 in all.
  // The message_id field is left empty.
  ASSERT_EQ(m->platform_msg_id.size(), 2u + 12u);
  EXPECT_EQ(m->platform_msg_id.substr(0, 2), "c:");
  EXPECT_EQ(m->message_id, "");

  struct IdCase { std::string ev; std::string want; };
  // message_id wins over id unless it is "0" or empty, and a whole number such as 42 is turned
  // into text. An empty id is treated differently from an empty message_id: it is kept, which
  // gives the bare prefix "c:".
  for (const auto& c : std::vector<IdCase>{
           {R"({"peer":"p","text":"t","message_id":"991","id":"x"})", "c:991"},
           {R"({"peer":"p","text":"t","message_id":"0","id":"x"})", "c:x"},
           {R"({"peer":"p","text":"t","message_id":"","id":"x"})", "c:x"},
           {R"({"peer":"p","text":"t","id":42})", "c:42"},
           {R"({"peer":"p","text":"t","id":""})", "c:"},
       }) {
    auto got = msg(c.ev);
    ASSERT_TRUE(got) << c.ev;
    EXPECT_EQ(got->platform_msg_id, c.want) << c.ev;
  }
  // A fractional id is not usable, so the result is a made-up id of 2 + 12 characters, as if no id
  // had been given.
  auto frac = msg(R"({"peer":"p","text":"t","id":4.5})");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->platform_msg_id.size(), 14u);
  EXPECT_NE(frac->platform_msg_id, "c:4.5");

  // Wrong types are dropped field by field without losing the message: the string "true" is not a
  // boolean, 1.5 is not a whole number and the 3 among the aliases is skipped. Whole numbers
  // become text, negative ones too.
  auto full = msg(R"({"peer":"p","text":"t","mentioned":"true","date":1700000000,"reply_to_date":1.5,
                     "random_id":-7,"peer_aliases":["a",3,"b"],"peer_title":"T","sender_uid":"u",
                     "typing":true,"delete_ids":["9"]})");
  ASSERT_TRUE(full);  // the message wins over the typing notice and the deletion
  EXPECT_FALSE(full->mentioned);
  EXPECT_EQ(full->date, "1700000000");
  EXPECT_EQ(full->reply_to_date, "");
  EXPECT_EQ(full->random_id, "-7");
  EXPECT_EQ(full->peer_aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->peer_title, "T");
  EXPECT_EQ(full->sender_uid, "u");

  // Deletions: only usable ids, and only with a peer.
  se::publish_channel_event(sink, R"({"peer":"p","delete_ids":["0","",7,"a"]})");
  auto del = ch.drain();
  ASSERT_EQ(del.size(), 1u);
  auto* d = std::get_if<InboundDeleted>(&del[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channel_id, "c");
  EXPECT_EQ(d->peer, "p");
  // Of the four ids, "0" and the empty string are thrown out and the number 7 becomes the text
  // "7"; the order is kept.
  EXPECT_EQ(d->message_ids, (std::vector<std::string>{"7", "a"}));
  // A typing flag that is not a boolean leaves the deletion to be read.
  se::publish_channel_event(sink, R"({"peer":"p","typing":"yes","delete_ids":["5"]})");
  EXPECT_EQ(ch.drain().size(), 1u);

  // Nothing at all for these.
  for (const char* ev : {R"({"peer":"p","delete_ids":[]})", R"({"peer":"p","typing":true})",
                         R"({"text":"hi"})", R"({"typing":true})", R"({"delete_ids":["1"]})",
                         "not json", "[1,2]", R"({"peer":"p","text":""})"}) {
    se::publish_channel_event(sink, ev);
    // Draining after each event ties a stray one to the input that caused it, instead of letting
    // it show up under a later case.
    EXPECT_TRUE(ch.drain().empty()) << ev;
  }
  // No sink: nothing.
  se::publish_channel_event(std::nullopt, R"({"peer":"p","text":"hi"})");
  EXPECT_TRUE(ch.drain().empty());
  // A closed gate: nothing.
  se::EmitSink closed{"c", ch.manager};
  // The gate belongs to the sink, not to the manager: closing this one does not stop the sink
  // built next on the same manager.
  closed.gate->close();
  se::publish_channel_event(closed, R"({"peer":"p","text":"hi"})");
  EXPECT_TRUE(ch.drain().empty());
  // An unknown channel: an empty workspace.
  se::EmitSink other{"nope", ch.manager};
  se::publish_channel_event(other, R"({"peer":"p","text":"hi"})");
  // An unknown channel does not suppress the message; it is still delivered, just without a
  // workspace.
  auto unknown = ch.drain();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(std::get<connectors::InboundMessage>(unknown[0]).workspace, "");
}

// The same script runs twice and just the context differs. Without a sink tv.emit publishes
// nothing, yet it does not fail the call.
TEST(EndpointEmit, ThroughAnEndpointOnlyWithASink) {
  Channels ch;
  SkillDir d;
  d.write("server/endpoints/e.js", "tv.emit({peer: 'p', text: 'from script'}); return {ok: true};");
  se::EndpointCtx with{"c", se::EmitSink{"c", ch.manager}, nullptr};
  ASSERT_TRUE(se::call_endpoint_blocking(d.skill, "e", Json::object(), Json::object(), with).ok());
  auto got = ch.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<connectors::InboundMessage>(got[0]).text, "from script");
  ASSERT_TRUE(se::call_endpoint_blocking(d.skill, "e", Json::object(), Json::object(), {}).ok());
  EXPECT_TRUE(ch.drain().empty());
}

// ---- WebSocket handles --------------------------------------------------------------------

Json parse(const std::string& s) { return core::json::parse(s).value(); }

// Gives the decoded bytes of a data answer. Any other kind gives an empty string and undecodable
// base64 gives "?", so neither passes for the payload a test expects. An empty data frame would
// look like a timeout here, so tests should send non-empty frames.
std::string frame_of(const Json& answer) {
  return answer.value("kind", "") == "data" ? se::base64_decode(answer["b64"].get<std::string>()).value_or("?") : "";
}

std::string origin_of(const fake_ws::FakeWebSocketServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(EndpointSockets, OriginForms) {
  using P = std::pair<std::string, std::string>;
  // The first string of the pair is the socket form, which the error messages show; the second is
  // the web form, which is looked up in the allow list. A default port is dropped, 443 for wss and
  // 80 for ws, while 8443 and 81 stay part of the origin.
  EXPECT_EQ(se::ws_origin_forms("wss://app.example/x"), P("wss://app.example", "https://app.example"));
  EXPECT_EQ(se::ws_origin_forms("wss://app.example:443/x"), P("wss://app.example", "https://app.example"));
  EXPECT_EQ(se::ws_origin_forms("wss://app.example:8443/x"), P("wss://app.example:8443", "https://app.example:8443"));
  EXPECT_EQ(se::ws_origin_forms("ws://app.example:80/x"), P("ws://app.example", "http://app.example"));
  EXPECT_EQ(se::ws_origin_forms("ws://app.example:81"), P("ws://app.example:81", "http://app.example:81"));

  se::WsScope scope;
  std::vector<std::string> allowed{"https://app.example"};
  // ok here means that the origin was accepted and a handle given out, not that a connection
  // exists. ws_connect does not wait for the handshake; a failure to connect shows up later, in
  // sends and receives.
  EXPECT_TRUE(parse(se::ws_connect(scope, allowed, "wss://app.example/x", "{}"))["ok"].get<bool>());
  EXPECT_TRUE(parse(se::ws_connect(scope, allowed, "wss://app.example:443/x", "{}"))["ok"].get<bool>());
  EXPECT_EQ(se::ws_connect(scope, allowed, "wss://app.example:8443/x", "{}"),
            R"({"ok":false,"error":"tv.wsConnect: origin not allowed: wss://app.example:8443"})");
  // An empty allow list refuses everything, loopback addresses included.
  EXPECT_EQ(se::ws_connect(scope, {}, "ws://127.0.0.1:9/", "{}"),
            R"({"ok":false,"error":"tv.wsConnect: origin not allowed: ws://127.0.0.1:9"})");
  auto bad = parse(se::ws_connect(scope, allowed, "not a url", "{}"));
  // rfind with position 0 is a prefix check; the text after the colon, which gives the reason, is
  // left open.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("tv.wsConnect: bad url 'not a url': ", 0), 0u);
}

TEST(EndpointSockets, SendReceiveHeadersAndPeerClose) {
  fake_ws::FakeWebSocketServer server({[](const std::string& text, size_t) {
    return std::vector<fake_ws::Frame>{fake_ws::Frame::bin("echo:" + text)};
  }});
  se::WsScope scope;
  std::vector<std::string> allowed{origin_of(server)};
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/live";
  // Unusable headers do not fail the connection. The number 5 goes out as an empty value, while a
  // name with a space and a value with a control character are left out altogether.
  auto c = parse(se::ws_connect(scope, allowed, url, R"({"X-A":"1","X-N":5,"Bad Name":"x","X-C":"a\u0001"})"));
  ASSERT_TRUE(c["ok"].get<bool>());
  uint32_t h = c["handle"].get<uint32_t>();
  EXPECT_NE(h, 0u);
  // A character above U+00FF goes out as its low 8 bits (the script's binary string does that).
  EXPECT_EQ(se::ws_send(h, "hello"), R"({"ok":true})");
  auto r = parse(se::ws_recv(h, 5000 * kScale));
  EXPECT_EQ(frame_of(r), "echo:hello");
  // The handshake list is filled by the server's side, so wait for the entry before reading index
  // 0.
  ASSERT_TRUE(server.wait_handshakes(1));
  std::string hs = server.handshakes()[0];
  EXPECT_NE(hs.find("X-A: 1\r\n"), std::string::npos) << hs;
  EXPECT_NE(hs.find("X-N: \r\n"), std::string::npos) << hs;
  EXPECT_EQ(hs.find("Bad Name"), std::string::npos);
  EXPECT_EQ(hs.find("X-C"), std::string::npos);

  // Text from the peer comes as its UTF-8 bytes; frames spelling the kinds are data.
  server.send({fake_ws::Frame::text("h\xc3\xa9"), fake_ws::Frame::text("closed"), fake_ws::Frame::text("timeout")});
  EXPECT_EQ(frame_of(parse(se::ws_recv(h, 5000 * kScale))), "h\xc3\xa9");
  EXPECT_EQ(frame_of(parse(se::ws_recv(h, 5000 * kScale))), "closed");
  EXPECT_EQ(frame_of(parse(se::ws_recv(h, 5000 * kScale))), "timeout");
  // Timeout 0 counts as 100 ms.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(se::ws_recv(h, 0), R"({"ok":true,"kind":"timeout"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

  // A receive waiting when the peer closes answers "closed" and takes the mark away.
  auto waiting = std::async(std::launch::async, [&] { return se::ws_recv(h, 10000 * kScale); });
  // Gives the other thread time to get into ws_recv before the peer closes. The case under test is
  // a receiver that is already waiting; if the close came first, "closed" would stay on the handle
  // as in the next test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.drop_all();
  EXPECT_EQ(waiting.get(), R"({"ok":true,"kind":"closed"})");
  // The waiting receive used up the close, so the handle is now unknown to both calls rather than
  // merely closed.
  EXPECT_EQ(se::ws_recv(h, 100), R"({"ok":false,"error":"tv.wsRecv: unknown handle )" + std::to_string(h) + "\"}");
  EXPECT_EQ(se::ws_send(h, "x"), R"({"ok":false,"error":"tv.wsSend: unknown handle )" + std::to_string(h) + "\"}");
  // Closing a handle that is already gone must do nothing.
  se::ws_close(h);
  se::ws_close(12345);  // never issued: nothing
}

TEST(EndpointSockets, FullInboxDropsAndClosedStaysUntilRead) {
  fake_ws::FakeWebSocketServer server({[](const std::string&, size_t) { return std::vector<fake_ws::Frame>{}; }});
  se::WsScope scope;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Header text that is not JSON does not stop the connect: a handle still comes back.
  uint32_t h = parse(se::ws_connect(scope, {origin_of(server)}, url, "not json"))["handle"].get<uint32_t>();
  ASSERT_EQ(se::ws_send(h, "start"), R"({"ok":true})");
  // Once the server has "start", the connection is open, so the frames pushed next have somewhere
  // to go.
  ASSERT_TRUE(server.wait_received(1));
  std::vector<fake_ws::Frame> frames;
  // The count must go past kWsInboxLimit. With fewer frames than the limit the inbox would never
  // fill and the ws_queued check below would fail, so a higher limit needs a higher count here.
  for (int i = 0; i < 1025; ++i) frames.push_back(fake_ws::Frame::bin(std::to_string(i)));
  frames.push_back(fake_ws::Frame::drop());
  server.send(frames);
  // The drop follows the frames on the same connection, so once the handle reads as closed the
  // inbox count is final.
  ASSERT_TRUE(eventually([&] { return se::ws_is_closed(h); }));
  // Everything before the close was taken in; the frame past the bound was dropped.
  EXPECT_EQ(se::ws_queued(h), se::kWsInboxLimit);
  // The peer closed with nobody waiting: every receive says "closed" until one reaches the
  // queue, a send finds no handle.
  EXPECT_EQ(se::ws_send(h, "x"), R"({"ok":false,"error":"tv.wsSend: unknown handle )" + std::to_string(h) + "\"}");
  EXPECT_EQ(se::ws_recv(h, 100), R"({"ok":true,"kind":"closed"})");
  EXPECT_EQ(se::ws_recv(h, 100), R"({"ok":true,"kind":"closed"})");
  se::ws_close(h);
}

// The counterpart of the overflow test: exactly kWsInboxLimit frames fit, none is lost and they
// come out in the order they were sent.
TEST(EndpointSockets, QueuedFramesComeInOrder) {
  fake_ws::FakeWebSocketServer server({[](const std::string&, size_t) { return std::vector<fake_ws::Frame>{}; }});
  se::WsScope scope;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  uint32_t h = parse(se::ws_connect(scope, {origin_of(server)}, url, "{}"))["handle"].get<uint32_t>();
  ASSERT_EQ(se::ws_send(h, "start"), R"({"ok":true})");
  ASSERT_TRUE(server.wait_received(1));
  std::vector<fake_ws::Frame> frames;
  for (size_t i = 0; i < se::kWsInboxLimit; ++i) frames.push_back(fake_ws::Frame::bin(std::to_string(i)));
  server.send(frames);
  // ws_recv_ready does not wait and gives nothing on an empty inbox, so all frames must be in
  // before the reading starts.
  ASSERT_TRUE(eventually([&] { return se::ws_queued(h) == se::kWsInboxLimit; }));
  for (size_t i = 0; i < se::kWsInboxLimit; ++i) {
    auto r = se::ws_recv_ready(h);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(frame_of(parse(*r)), std::to_string(i));
  }
  EXPECT_FALSE(se::ws_recv_ready(h));
  se::ws_close(h);
}

TEST(EndpointSockets, SilentHostFailsAfterTheOpeningLimit) {
  fake_ws::Options o;
  // The server accepts the connection but leaves the handshake unanswered, so nothing except the
  // opening limit can end the attempt.
  o.stall_handshake = true;
  fake_ws::FakeWebSocketServer server(o);
  auto clock = std::make_shared<core::ManualClock>();
  // Must come before ws_connect, so that the opening limit of the new connection is measured on
  // the manual clock.
  se::set_ws_clock(clock);
  {
    se::WsScope scope;
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    uint32_t h = parse(se::ws_connect(scope, {origin_of(server)}, url, "{}"))["handle"].get<uint32_t>();
    auto recv = std::async(std::launch::async, [&] { return se::ws_recv(h, 1000); });
    auto send = std::async(std::launch::async, [&] { return se::ws_send(h, "x"); });
    // The task's opening limit and both waits run on the manual clock.
    while (clock->waiters() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock has not moved yet, so the receive must still be pending however much real time
    // passes.
    EXPECT_EQ(recv.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Moves the clock in steps of one second and gives the two threads a moment of real time after
    // each step to react. It stops as soon as both calls have answered, or after 1000 steps.
    for (int i = 0; i < 1000 && (recv.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready ||
                                 send.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready);
         ++i)
      clock->advance(std::chrono::seconds(1));
    std::string r = recv.get(), s = send.get();
    // Both waits ran out together with the task's limit; which one saw the failure first
    // decides between "connect timeout" and "connect failed" for the send.
    EXPECT_EQ(r, R"({"ok":true,"kind":"closed"})");
    EXPECT_TRUE(s == R"({"ok":false,"error":"tv.wsSend: connect failed"})" ||
                s == R"({"ok":false,"error":"tv.wsSend: connect timeout"})") << s;
    // The answer settles on "connect failed" once the task has recorded its failure. That may come
    // shortly after a send that timed out, hence the polling.
    ASSERT_TRUE(eventually([&] { return se::ws_send(h, "y") == R"({"ok":false,"error":"tv.wsSend: connect failed"})"; }));
    se::ws_close(h);
  }
  // The clock is shared by all sockets in the process. Left in place, it would keep the waits of
  // later tests on a clock that nobody advances.
  se::set_ws_clock(nullptr);
}

TEST(EndpointSockets, ScriptRoundTripAndLaterCalls) {
  fake_ws::FakeWebSocketServer server({[](const std::string& text, size_t) {
    return std::vector<fake_ws::Frame>{fake_ws::Frame::text("re:" + text)};
  }});
  SkillDir d;
  d.skill.adapter = skills::adapter::WebAdapter{};
  // The home address is what allows tv.wsConnect to reach this server; a script has no allow list
  // argument of its own.
  d.skill.adapter->platform.home = origin_of(server);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  d.write("server/endpoints/w.js", "const c = await tv.wsConnect(" + Json(url).dump() + ");\n"
          "const s = await tv.wsSend(c.handle, 'ab\\u0141');\n"
          "const r = await tv.wsRecv(c.handle, 5000);\n"
          "return {h: c.handle, s, kind: r.kind, data: r.data};");
  auto r = se::call_endpoint_blocking(d.skill, "w", Json::object(), Json::object(), {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["s"], Json::parse(R"({"ok":true})"));
  EXPECT_EQ(r.value()["kind"], "data");
  EXPECT_EQ(r.value()["data"], "re:ab\x41");  // U+0141 keeps its low byte 0x41
  // The call is over, so its connection is gone; the handle's entry stays with no task.
  uint32_t h = r.value()["h"].get<uint32_t>();
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  // The end of a call differs from a close by the peer. The entry is still known, so a send says
  // "socket closed" instead of "unknown handle", and a receive runs into its timeout instead of
  // answering "closed".
  EXPECT_EQ(se::ws_send(h, "x"), R"({"ok":false,"error":"tv.wsSend: socket closed"})");
  EXPECT_EQ(se::ws_recv(h, 100), R"({"ok":true,"kind":"timeout"})");
  se::ws_close(h);
}

// ---- Background sessions ------------------------------------------------------------------

struct ManualWsClock {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Tied to the object's lifetime, so a failed ASSERT, which returns early, still resets the
  // clock. Declare it first in a test: it is then destroyed last, after the session map and the
  // channels.
  ManualWsClock() { se::set_ws_clock(clock); }
  ~ManualWsClock() { se::set_ws_clock(nullptr); }
};

// The count covers the whole process. Ending a test on this check keeps its tasks from running on
// into the next test.
bool no_background_left() {
  return eventually([] { return core::background::running() == 0; });
}

// Drives nine runs of one session by hand. The script counts its runs in tv.state, which outlives
// a single run, and uses the count to choose how to end: with an error, a non-string error, an
// exception or a fatal answer.
TEST(WsSessions, BackoffReasonsAndFatal) {
  ManualWsClock mc;
  Channels ch;
  SkillDir d;
  // Each run emits one message saying which run it is, then answers what run.txt-free args say.
  d.write("server/endpoints/connect.js",
          "const n = (tv.state.get('n') || 0) + 1; tv.state.set('n', n);\n"
          "tv.emit({peer: 'p', text: 'run ' + n});\n"
          "if (n === 2) return {error: 5};\n"
          "if (n === 3) throw new Error('thrown');\n"
          "if (n >= 9) return {fatal: 'gone', error: 'unused'};\n"
          "return {error: 'x' + n};");
  se::WsSessionMap map;
  se::spawn_ws_session(map, ch.manager, d.skill, "c", Json::object());
  se::spawn_ws_session(map, ch.manager, d.skill, "c", Json::object());  // the same session
  std::vector<long> pauses;
  std::vector<std::string> states;
  // A pause is under way once a waiter with a deadline still ahead is registered.
  auto pausing = [&] { return mc.clock->waiters() == 1 && mc.clock->next_deadline() > mc.clock->now(); };
  // Stops at 8 because a pause follows each of the first eight runs, while the ninth ends the
  // session without one.
  for (int run = 1; run <= 8; ++run) {
    ASSERT_TRUE(eventually(pausing)) << run;
    states.push_back(se::ws_session_state(map, "c"));
    // The pause is read off the clock as the distance to the next deadline, so two minutes of
    // backoff cost no real time.
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(mc.clock->next_deadline() - mc.clock->now()).count());
    // Going exactly to the deadline starts the next run. It also makes pausing false, since that
    // deadline is no longer ahead, until the next pause registers its own.
    mc.clock->advance_to_next_deadline();
  }
  // The pause starts at 5 seconds and doubles after each failed run: 5, 10, 20, 40, 80. The next
  // step would be 160 and is cut to 120, where it stays.
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 120, 120, 120}));
  EXPECT_EQ(states[0], "reconnecting (x1)");
  // Run 2 returned the number 5 as its error. A reason that is not a string is replaced by
  // "closed", while a thrown error, as in run 3, gives its message.
  EXPECT_EQ(states[1], "reconnecting (closed)");
  EXPECT_EQ(states[2], "reconnecting (thrown)");
  // Run 9 returns both fatal and error; fatal wins, so the session goes offline instead of pausing
  // again.
  ASSERT_TRUE(eventually([&] { return se::ws_session_state(map, "c") == "offline"; }));
  auto events = ch.drain();
  ASSERT_EQ(events.size(), 9u);  // one run per start, the duplicate start ran nothing
  EXPECT_EQ(std::get<connectors::InboundMessage>(events[8]).text, "run 9");
  // After the fatal end a new start begins again.
  d.write("server/endpoints/connect.js", "return {error: 'again'};");
  se::spawn_ws_session(map, ch.manager, d.skill, "c", Json::object());
  ASSERT_TRUE(eventually(pausing));
  EXPECT_EQ(se::ws_session_state(map, "c"), "reconnecting (again)");
  // Stops the session in the middle of a pause. The clock is not advanced again, so the check for
  // leftover tasks at the end also proves that a stop wakes the pause.
  se::stop_ws_session(map, "c");
  EXPECT_EQ(se::ws_session_state(map, "c"), "offline");
  // Stopping an id that was never started is harmless, and its state reads as offline like that of
  // a stopped one.
  se::stop_ws_session(map, "never");
  EXPECT_EQ(se::ws_session_state(map, "never"), "offline");
  EXPECT_TRUE(no_background_left());
}

// Stops a session in two situations: a script that never gives up control and one that waits in a
// receive. The server sends no replies and the clock stands still, so neither script ends before
// the stop.
TEST(WsSessions, StopEndsARunningConnect) {
  ManualWsClock mc;
  Channels ch;
  fake_ws::FakeWebSocketServer server({[](const std::string&, size_t) { return std::vector<fake_ws::Frame>{}; }});
  SkillDir d;
  d.skill.adapter = skills::adapter::WebAdapter{};
  d.skill.adapter->platform.home = origin_of(server);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case { std::string name; std::string loop; };
  for (const auto& c : std::vector<Case>{
           {"spins", "for (;;) { tv.emit({peer: 'p', text: 'tick'}); }"},
           {"reads", "for (;;) { const r = await tv.wsRecv(h.handle, 50);"
                     " if (r.kind === 'closed') { tv.emit({peer: 'p', text: 'after'}); return {error: 'c'}; } }"},
       }) {
    d.write("server/endpoints/connect.js", "const h = await tv.wsConnect(" + Json(url).dump() + ");\n"
            "await tv.wsSend(h.handle, 'hello');\n" + c.loop);
    se::WsSessionMap map;
    // Both cases share one server and its list of received messages keeps growing, so the wait is
    // for one more than before.
    size_t before = server.received().size();
    se::spawn_ws_session(map, ch.manager, d.skill, "c", Json::object());
    // Once "hello" has arrived, the script is past its connect and send, and the stop hits a run
    // in progress.
    ASSERT_TRUE(server.wait_received(before + 1)) << c.name;
    // The state stays "connecting" for as long as a run is going on, even with its socket already
    // open.
    EXPECT_EQ(se::ws_session_state(map, "c"), "connecting");
    se::stop_ws_session(map, "c");
    // Throws away what was emitted before the stop. Whatever the last drain finds was therefore
    // published afterwards, such as the "after" that the reading script emits when its socket
    // closes.
    ch.drain();
    EXPECT_EQ(se::ws_session_state(map, "c"), "offline");
    // The run returns, its socket goes, and nothing it does afterwards reaches the channel.
    EXPECT_TRUE(no_background_left()) << c.name;
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << c.name;
    EXPECT_TRUE(ch.drain().empty()) << c.name;
  }
}

// ---- Built-in endpoint server -------------------------------------------------------------

test_client::Reply post(const std::string& url, const std::string& body, std::vector<std::string> headers = {}) {
  test_client::Call c;
  c.method = "POST";
  c.url = url;
  c.body = body;
  c.send_body = true;
  // headers is the function's own copy, so the content type can be added without touching the
  // caller's list.
  headers.push_back("Content-Type: application/json");
  c.headers = std::move(headers);
  return test_client::request(c);
}

TEST(BuiltinServer, NamesHealthCallsAndStop) {
  SkillDir d("srv-demo");
  EXPECT_EQ(se::start(d.skill).error().message, "skill 'srv-demo' ships no built-in endpoints");
  // A name counts if it ends in exactly ".js" and something stands before that, so c.JS, .js and
  // notes.txt are left out and x.y.js becomes "x.y". The list comes out sorted, although b.js is
  // written first.
  for (const char* f : {"b.js", "a.js", "c.JS", ".js", "notes.txt", "x.y.js"}) d.write(std::string("server/endpoints/") + f, "return {ok: true, args, session};");
  EXPECT_EQ(se::endpoint_names(d.skill), (std::vector<std::string>{"a", "b", "x.y"}));

  auto url = se::start(d.skill);
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(se::running_url("srv-demo"), url.value());
  // Starting a skill that is already running gives back the same address instead of opening a
  // second server.
  EXPECT_EQ(se::start(d.skill).value(), url.value());
  auto h = test_client::get(url.value() + "/");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"ok":true,"skill":"srv-demo","builtin":true,"endpoints":["a","b","x.y"]})");

  auto c = post(url.value() + "/api/call/a", R"({"args":{"x":1},"session":{"s":2}})");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, R"({"ok":true,"args":{"x":1},"session":{"s":2}})");
  // A body that is valid JSON but not an object counts as empty args and session. A body that
  // cannot be parsed is refused with status 400, as the last call shows.
  EXPECT_EQ(post(url.value() + "/api/call/a", "[1,2]").body, R"({"ok":true,"args":{},"session":{}})");
  EXPECT_EQ(post(url.value() + "/api/call/zz", "{}").body, R"({"ok":false,"error":"unknown endpoint 'zz'"})");
  // The names are fixed when the server starts, so a file added later stays unknown. The scripts
  // themselves are read at each call: b.js, removed after the start, is still a known name but
  // fails when its file is looked for.
  d.write("server/endpoints/late.js", "return 1;");
  EXPECT_EQ(post(url.value() + "/api/call/late", "{}").body, R"({"ok":false,"error":"unknown endpoint 'late'"})");
  std::filesystem::remove(d.skill.dir / "server/endpoints/b.js");
  EXPECT_EQ(post(url.value() + "/api/call/b", "{}").body, R"({"ok":false,"error":"endpoint 'b' not found or too large"})");
  EXPECT_EQ(post(url.value() + "/api/call/a", "{bad").status, 400);

  se::stop("srv-demo");
  EXPECT_FALSE(se::running_url("srv-demo"));
  // The registry entry is gone as soon as stop returns, but the listener may take a moment longer,
  // so poll until a request fails to connect.
  EXPECT_TRUE(eventually([&] { return !test_client::get(url.value() + "/").error.empty(); }));
  se::stop("srv-demo");  // nothing registered: nothing
  EXPECT_TRUE(no_background_left());
}

TEST(BuiltinServer, ForeignHostOrOriginRunsNothing) {
  SkillDir d("guarded");
  // The script leaves a trace: setting a value creates the skill's state file, so the existence of
  // that file tells whether the script ran.
  d.write("server/endpoints/mark.js", "tv.state.set('ran', true); return {ok: true};");
  auto url = se::start(d.skill);
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(post(url.value() + "/api/call/mark", "{}", {"Host: evil.example"}).status, 403);
  EXPECT_EQ(post(url.value() + "/api/call/mark", "{}", {"Origin: https://evil.example"}).status, 403);
  // The host check covers the health page as well, not just the calls.
  EXPECT_EQ(test_client::get(url.value() + "/", {"Host: evil.example"}).status, 403);
  EXPECT_FALSE(std::filesystem::exists(se::skill_state_path(d.skill)));
  // The same call without the foreign header does create the file, which shows that its absence
  // before came from the refusal and not from a script that writes nothing.
  auto ok = post(url.value() + "/api/call/mark", "{}");
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_TRUE(std::filesystem::exists(se::skill_state_path(d.skill)));
  se::stop("guarded");
}

TEST(BuiltinServer, ConcurrentStartsShareOneServer) {
  SkillDir d("crowd");
  d.write("server/endpoints/a.js", "return 1;");
  std::vector<std::future<core::Result<std::string>>> starts;
  // The tasks hold d by reference. The futures are declared after it and wait for their tasks when
  // destroyed, so d outlives them even if an ASSERT returns early.
  for (int i = 0; i < 10; ++i) starts.push_back(std::async(std::launch::async, [&] { return se::start(d.skill); }));
  std::set<std::string> urls;
  for (auto& f : starts) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    urls.insert(r.value());
  }
  // Ten starts at once must agree on one address; a second server started in a race would add
  // another entry to the set.
  EXPECT_EQ(urls.size(), 1u);
  se::stop_all();
  EXPECT_FALSE(se::running_url("crowd"));
  EXPECT_TRUE(no_background_left());
}

}  // namespace
