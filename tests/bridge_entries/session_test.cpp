// One relay session against the fake relay: the handshake, the frames it sends and in what
// order, the connection task's back-off, how sessions end, and the bounds on what it holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/websocket.hpp"
#include "relay_fixture.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"

namespace relay_tests {
namespace {

using namespace std::chrono_literals;

// A loopback port on which nothing listens.
uint16_t closed_port() {
  // The port is one the kernel has just handed out and got back, so a connect to it is refused at
  // once instead of timing out. Nothing reserves it after the close; it is meant for use straight
  // away.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks bind for any free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The chosen number exists only after bind, so it is read back from the socket, while the
  // descriptor is still open.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A frame without a type becomes "?", so the result keeps one entry per frame and a stray frame
// shows up in the comparison.
std::vector<std::string> types(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("type", "?"));
  return out;
}

// The cases move from defaults to overrides: an empty config asks for service tolvane without
// credentials, the remote block supplies its own service and token, and an enabled tolvane block
// wins over remote, so "acct" and "a-tok" are sent rather than "r" and "r-tok".
TEST_F(RelayTest, ConnectionUrlAndAuthorization) {
  struct Case {
    Json extra;
    std::string request_line;
    // With nullopt the handshake must hold no Authorization header at all, not merely an empty
    // one.
    std::optional<std::string> auth;
  };
  const Case cases[] = {
      {Json::object(), "GET /connect/manager?service=tolvane HTTP/1.1", std::nullopt},
      {Json::parse(R"({"remote":{"service":"svc","manager_token":"tok-1"}})"),
       "GET /connect/manager?service=svc HTTP/1.1", "Authorization: Bearer tok-1"},
      {Json::parse(R"({"remote":{"service":"r","manager_token":"r-tok"},"tolvane":{"enabled":true,"service":"acct","manager_token":"a-tok"}})"),
       "GET /connect/manager?service=acct HTTP/1.1", "Authorization: Bearer a-tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    // run_session is called on this thread, so the relay has to end the connection for the call to
    // return.
    fake_ws::FakeWebSocketServer relay({.script = [](const std::string&, size_t) {
      return std::vector<fake_ws::Frame>{fake_ws::Frame::drop()};
    }});
    write_config(relay.port(), c.extra);
    EXPECT_FALSE(bridge_entries::run_session(st_, *reg_)) << "no text arrived";
    // Asserted rather than expected, because the next line indexes the first handshake.
    ASSERT_EQ(relay.handshakes().size(), 1u);
    std::string head = relay.handshakes()[0];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.request_line);
    // The line ending is part of the searched text, so a header with anything after the token does
    // not match.
    if (c.auth) EXPECT_NE(head.find(*c.auth + "\r\n"), std::string::npos) << head;
    else EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  }
}

// The URL ends in "/base//" and the request must read "/base/connect/manager", with a single slash
// at the join.
TEST_F(RelayTest, TrailingSlashesGoBeforeTheConnectPath) {
  fake_ws::FakeWebSocketServer relay({});
  std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/base//";
  // Port 1 is not the relay's, so a handshake can reach the relay only through the url in the
  // tolvane block.
  write_config(1, Json::parse(R"({"mode":"remote","tolvane":{"enabled":true,"url":")" + url + R"("}})"));
  start_session();
  ASSERT_TRUE(relay.wait_handshakes(1));
  std::string head = relay.handshakes()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /base/connect/manager?service=tolvane HTTP/1.1");
}

// Both configs stop the session before it dials: a newline cannot go into a header value, and
// remote mode here names no target. The missing "connect failed" line is what shows that no
// connection was tried.
TEST_F(RelayTest, BadTokenAndNoTargetEndAtOnce) {
  testing::internal::CaptureStderr();
  write_config(1, Json::parse(R"({"remote":{"manager_token":"a\nb"}})"));
  EXPECT_FALSE(bridge_entries::run_session(st_, *reg_));
  write_config(1, Json::parse(R"({"mode":"remote"})"));
  EXPECT_FALSE(bridge_entries::run_session(st_, *reg_));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bridge-entries] bad token header: "), std::string::npos) << err;
  EXPECT_EQ(err.find("connect failed"), std::string::npos) << err;
  EXPECT_FALSE(reg_->connecting);
}

// Of the four channels, mid is disabled and beta has another mode, so two are registered, and
// alpha goes before zeta although zeta is first in the input.
TEST_F(RelayTest, FramesInOrderAfterTheHandshake) {
  auto channels = std::make_shared<FakeChannels>();
  channels->channels = {{"zeta", "w", true, "bridge", "tg", ""},
                        {"alpha", "w", true, "bridge", "wa", ""},
                        {"mid", "w", false, "bridge", "x", ""},
                        {"beta", "w", true, "other", "y", ""}};
  // The channels go in before the session starts, since registration is the first thing it sends.
  reg_->channels.set(channels);
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port(), Json::parse(R"({"share":{"enabled":true}})"));
  start_session();
  // Six frames: two registrations, two entry requests, then the publish and the list.
  ASSERT_TRUE(relay.wait_received(6));
  auto got = frames(relay);
  EXPECT_EQ(types(got), (std::vector<std::string>{"entry.register", "entry.register", "entry.request", "entry.request",
                                                  "share.publish", "share.list"}));
  // Comparing the dumped text also pins the key order and rules out extra keys.
  EXPECT_EQ(got[0].dump(), R"({"type":"entry.register","channel_id":"alpha","transport":"wa"})");
  EXPECT_EQ(got[1]["channel_id"], "zeta");
  // The API secret was made and saved before the first request; both requests carry it.
  auto cfg = bridge_config::BridgeConfig::load(dir());
  // The secret is generated, so its length is checked here and its value is taken from the saved
  // config to build the expected frames below.
  ASSERT_EQ(cfg.share.api_secret.size(), 48u);
  EXPECT_EQ(got[2].dump(), R"({"type":"entry.request","kind":"webhook","name":"api","secret":")" + cfg.share.api_secret +
                               R"(","ephemeral":true,"max_body_bytes":8388608,"reply_timeout_ms":60000})");
  EXPECT_EQ(got[3].dump(),
            R"({"type":"entry.request","kind":"socket","name":"stream","secret":")" + cfg.share.api_secret + R"(","ephemeral":true})");
  EXPECT_EQ(got[5].dump(), R"({"type":"share.list"})");
  EXPECT_TRUE(reg_->connected);
}

// No secret is needed without sharing, so none may be minted: the settings file must match its
// earlier content byte for byte.
TEST_F(RelayTest, WithoutSharingOnlyTheListIsSentAndSettingsStayUnwritten) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  std::string before = testing_support::read_file(bridge_config::config_path(dir()));
  start_session();
  ASSERT_TRUE(relay.wait_received(1));
  EXPECT_TRUE(eventually([&] { return reg_->connected.load(); }));
  EXPECT_EQ(types(frames(relay)), std::vector<std::string>{"share.list"});
  EXPECT_EQ(testing_support::read_file(bridge_config::config_path(dir())), before);
}

// A session returns true when text arrived before the close, even text that is not JSON; binary
// data does not count. An error frame gives false although it is text, and its case has no drop
// frame, so the session has to end by itself there.
TEST_F(RelayTest, HowASessionEnds) {
  struct Case {
    const char* name;
    std::vector<fake_ws::Frame> answer;
    bool result;
  };
  const Case cases[] = {
      {"closed without text", {fake_ws::Frame::drop()}, false},
      {"text then closed", {fake_ws::Frame::text("not json"), fake_ws::Frame::drop()}, true},
      {"binary only", {fake_ws::Frame::bin("x"), fake_ws::Frame::drop()}, false},
      {"error frame", {fake_ws::Frame::text(R"({"type":"error","error":7})")}, false},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ws::FakeWebSocketServer relay({.script = [&](const std::string&, size_t) { return c.answer; }});
    write_config(relay.port());
    EXPECT_EQ(bridge_entries::run_session(st_, *reg_), c.result);
    EXPECT_FALSE(reg_->connected);
    // The outbound handle goes away with the session, so a later send fails with a message instead
    // of queueing for a dead connection.
    EXPECT_FALSE(reg_->outbound.get().has_value());
    EXPECT_EQ(bridge_entries::send_frame(*reg_, Json::object()).error().message, "bridge not connected");
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The error value in the last case is the number 7, not a string, and is therefore reported as
  // "unknown".
  EXPECT_NE(err.find("[bridge-entries] bridge refused session: unknown\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[bridge-entries] disconnected\n"), std::string::npos);
}

// Each failed connect doubles the wait up to a ceiling: after 32 comes 60, not 64, and it stays
// there. The test clock moves only when told, so the whole sequence takes little real time.
TEST_F(RelayTest, BackOffOnTheClockAndWake) {
  write_config(closed_port());
  testing::internal::CaptureStderr();
  bridge_entries::spawn(st_);
  auto next_wait = [&]() -> std::optional<long> {
    // The deadline can be read only once the task is parked on the clock. If it never parks,
    // nullopt makes the comparison fail instead of hanging the test.
    if (!eventually([&] { return clock_->waiters() > 0; })) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->next_deadline() - clock_->now()).count();
  };
  for (long want : {1, 2, 4, 8, 16, 32, 60, 60}) {
    EXPECT_EQ(next_wait(), want);
    clock_->advance_to_next_deadline();
    // The task needs a moment to leave the wait that just expired. Without this check the next
    // round could read the old deadline and see 0 seconds left.
    ASSERT_TRUE(eventually([&] { return clock_->waiters() == 0 || clock_->next_deadline() > clock_->now(); }));
  }
  // The task is joined before the captured text is read, so its output is complete.
  reg_->stop_and_join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bridge-entries] connect failed: "), std::string::npos) << err;
}

// The clock is never advanced here, so only the notify can end the first wait of one second.
TEST_F(RelayTest, WakeEndsABackOffWaitAtOnce) {
  write_config(closed_port());
  testing::internal::CaptureStderr();
  bridge_entries::spawn(st_);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() > 0; }));
  auto start = clock_->now();
  EXPECT_EQ(clock_->next_deadline() - start, 1s);
  reg_->wake.notify();
  // The next session failed too and its wait is the doubled one, with the clock unmoved.
  ASSERT_TRUE(eventually([&] { return clock_->waiters() > 0 && clock_->next_deadline() == start + 2s; }));
  EXPECT_EQ(clock_->now(), start);
  reg_->stop_and_join();
  (void)testing::internal::GetCapturedStderr();
}

// With no target to dial, the task parks for five seconds instead of failing a connect, and the
// relay sees no handshake.
TEST_F(RelayTest, WaitingPhaseEndsOnWake) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port(), Json::parse(R"({"mode":"remote"})"));
  bridge_entries::spawn(st_);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() > 0; }));
  EXPECT_EQ(clock_->next_deadline() - clock_->now(), std::chrono::seconds(5));
  EXPECT_TRUE(relay.handshakes().empty());
  // The new config is written before the notify; a task woken earlier could read the old one and
  // park again.
  write_config(relay.port());
  reg_->wake.notify();
  EXPECT_TRUE(relay.wait_handshakes(1));
}

// Nobody advances the test clock, so a single back-off wait would hold the task and the third
// handshake would never come.
TEST_F(RelayTest, TextBeforeCloseReconnectsAtOnce) {
  fake_ws::FakeWebSocketServer relay({.script = [](const std::string&, size_t) {
    return std::vector<fake_ws::Frame>{fake_ws::Frame::text("{}"), fake_ws::Frame::drop()};
  }});
  write_config(relay.port());
  bridge_entries::spawn(st_);
  EXPECT_TRUE(relay.wait_handshakes(3, 10s * testing_support::kTimeScale)) << "no wait between live sessions";
}

TEST_F(RelayTest, PingsAreAnsweredWithTheSameBytes) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  start_session();
  // The first received frame shows that the session is past its handshake before the ping goes
  // out.
  ASSERT_TRUE(relay.wait_received(1));
  relay.send({fake_ws::Frame::ping_with("beat-42")});
  EXPECT_TRUE(eventually([&] { return relay.pongs() == std::vector<std::string>{"beat-42"}; }));
}

// The padding alone is 16 MiB (16 << 20 = 16777216 bytes) and the JSON around it takes the message
// past that. The result is false, so the rejected message does not count as text that arrived.
TEST_F(RelayTest, OversizedMessageEndsTheSession) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  start_session();
  ASSERT_TRUE(relay.wait_received(1));
  relay.send({fake_ws::Frame::text("{\"type\":\"x\",\"pad\":\"" + std::string(16u << 20, 'a') + "\"}")});
  ASSERT_TRUE(session_ended());
  EXPECT_FALSE(session_result_.get());
  EXPECT_FALSE(reg_->connected);
}

TEST_F(RelayTest, RelayThatStopsReadingEndsTheSessionAtTheBound) {
  fake_ws::FakeWebSocketServer relay({.stop_reading_after = 0});
  write_config(relay.port());
  start_session();
  // Before the session is up, send_frame fails with "bridge not connected", and the loop below
  // would stop with nothing queued.
  ASSERT_TRUE(eventually([&] { return reg_->connected.load(); }));
  Json big = Json::object();
  big["type"] = "pad";
  big["pad"] = std::string(1u << 20, 'p');
  // Counts the padding of accepted frames, 1 MiB each. The 512 MiB ceiling in the loop ends the
  // test even if the queue never refuses a frame.
  size_t queued = 0;
  while (bridge_entries::send_frame(*reg_, big).ok() && queued < (size_t{512} << 20)) queued += (1u << 20);
  ASSERT_TRUE(session_ended());
  EXPECT_GE(queued, bridge_entries::kWriterQueueLimit);
  // What the sockets' buffers took beyond the queue's bound.
  EXPECT_LT(queued, bridge_entries::kWriterQueueLimit + (size_t{64} << 20));
  EXPECT_FALSE(reg_->connected);
}

// Opens a connection directly with its own options and asks the kernel what it took: first probe
// after 60 idle seconds, then every 10, giving up after 3, so a silent peer is noticed after
// roughly 60 + 3 * 10 = 90 seconds.
TEST_F(RelayTest, SocketProbesADeadPeer) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  net::ws::OpenOptions o;
  o.keep_alive = net::ws::KeepAlive{60, 10, 3};
  auto [conn, err] = net::ws::Connection::open(relay.url(), o);
  ASSERT_FALSE(err) << err->text;
  int fd = conn->native_handle(), v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 60);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
  EXPECT_EQ(v, 10);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
  EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace relay_tests
