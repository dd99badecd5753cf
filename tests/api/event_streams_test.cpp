// The session and global event streams over real HTTP: frame forms, order, routing of
// events between the two, heartbeats and keep-alives on a manual clock, and the cut-off of
// a reader that stops reading.
#include <regex>

#include "events/bus.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

using namespace std::chrono_literals;

const std::string kHeartbeat = "event: __heartbeat\n\n";
const std::string kKeepAlive = ": keep-alive\n\n";

// "data: ...\nevent: type\nid: <ms>\n\n" with the data given; returns the id.
int64_t expect_session_frame(const std::optional<std::string>& frame, const std::string& data,
                             const std::string& type) {
  EXPECT_TRUE(frame.has_value());
  if (!frame) return 0;
  std::smatch m;
  std::regex re("data: (.*)\nevent: (.*)\nid: ([0-9]+)\n\n");
  EXPECT_TRUE(std::regex_match(*frame, m, re)) << *frame;
  if (m.size() != 4) return 0;
  EXPECT_EQ(m[1].str(), data);
  EXPECT_EQ(m[2].str(), type);
  return std::stoll(m[3].str());
}

TEST_F(SessionApiTest, StreamsDeliverInOrderWithHeartbeats) {
  EXPECT_EQ(get("/api/sessions/nope/events").status, 404);
  EXPECT_EQ(get("/api/sessions/nope/events").body, R"({"error":"Session not found"})");

  const std::string sid = make_session();
  std::string head;
  auto session = open_events("/api/sessions/" + sid + "/events", &head);
  auto session2 = open_events("/api/sessions/" + sid + "/events");
  auto global = open_events("/api/events");
  ASSERT_TRUE(session && session2 && global);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("no-cache"), std::string::npos);
  for (auto* r : {session.get(), session2.get(), global.get()}) EXPECT_EQ(r->next(), kHeartbeat);

  // A session-only type, a global type, and an event emitted only globally.
  app_->bus().emit(sid, "message.part", Json{{"message_id", "m1"}, {"part", Json{{"type", "text"}, {"text", "a\nb"}}}});
  app_->bus().emit(sid, "session.updated", Json{{"id", sid}, {"b", 1}, {"a", 2}});
  app_->bus().emit(sid, "todo.updated", Json{{"todos", Json::array()}});
  app_->bus().emit_global("session.removed", Json{{"id", "other"}});
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto* r : {session.get(), session2.get()}) {
    int64_t id = expect_session_frame(r->next(), R"({"message_id":"m1","part":{"type":"text","text":"a\nb"}})",
                                      "message.part");
    EXPECT_GT(id, before - 60'000);
    expect_session_frame(r->next(), "{\"id\":\"" + sid + "\",\"b\":1,\"a\":2}", "session.updated");
    expect_session_frame(r->next(), R"({"todos":[]})", "todo.updated");
  }
  EXPECT_EQ(global->next(), "data: {\"id\":\"" + sid + "\",\"b\":1,\"a\":2}\nevent: session.updated\n\n");
  EXPECT_EQ(global->next(), "data: {\"id\":\"other\"}\nevent: session.removed\n\n");

  // Every 15 seconds a heartbeat on each stream; the keep-alive comment is not needed.
  for (int i = 0; i < 3; ++i) {
    advance(15s);
    for (auto* r : {session.get(), session2.get(), global.get()}) EXPECT_EQ(r->next(), kHeartbeat) << i;
  }
  EXPECT_EQ(session->next(50), std::nullopt);

  // After deletion the session's streams get no event frame but keep their heartbeats.
  EXPECT_EQ(call("DELETE", "/api/sessions/" + sid).status, 200);
  EXPECT_EQ(global->next(), "data: {\"id\":\"" + sid + "\"}\nevent: session.removed\n\n");
  app_->bus().emit(sid, "message.part", Json{{"message_id", "m2"}});
  advance(15s);
  EXPECT_EQ(session->next(), kHeartbeat);
  EXPECT_EQ(session2->next(), kHeartbeat);
  EXPECT_EQ(global->next(), kHeartbeat);
}

TEST_F(SessionApiTest, KeepAliveAfterAQuietInterval) {
  // With the heartbeat further apart than the keep-alive, the comment fills the gap, and
  // any frame restarts its interval.
  st_.streams->heartbeat = 60s;
  const std::string sid = make_session();
  auto session = open_events("/api/sessions/" + sid + "/events");
  auto global = open_events("/api/events");
  ASSERT_TRUE(session && global);
  EXPECT_EQ(session->next(), kHeartbeat);
  EXPECT_EQ(global->next(), kHeartbeat);
  advance(15s);
  EXPECT_EQ(session->next(), kKeepAlive);
  EXPECT_EQ(global->next(), kKeepAlive);
  advance(5s);
  app_->bus().emit(sid, "session.idle", Json{{"id", sid}});
  expect_session_frame(session->next(), "{\"id\":\"" + sid + "\"}", "session.idle");
  EXPECT_EQ(global->next(), "data: {\"id\":\"" + sid + "\"}\nevent: session.idle\n\n");
  advance(10s);  // 10 s after the event: nothing yet
  EXPECT_EQ(session->next(100), std::nullopt);
  EXPECT_EQ(global->next(100), std::nullopt);
  advance(5s);
  EXPECT_EQ(session->next(), kKeepAlive);
  EXPECT_EQ(global->next(), kKeepAlive);
  advance(15s);  // 50 s
  EXPECT_EQ(session->next(), kKeepAlive);
  EXPECT_EQ(global->next(), kKeepAlive);
  advance(10s);  // 60 s since the start: the heartbeat
  EXPECT_EQ(session->next(), kHeartbeat);
  EXPECT_EQ(global->next(), kHeartbeat);
}

TEST(EventBusBacklog, AReaderThatStopsReadingIsCutOff) {
  auto dir = core::TempDir::create("tolvane-bus-");
  ASSERT_TRUE(dir.ok());
  events::EventBus bus(dir->path());
  auto stalled = bus.subscribe("s");
  auto reading = bus.subscribe("s");
  for (size_t i = 0; i < events::kSubscriberBacklog + 10; ++i) {
    bus.emit("s", "message.part", Json{{"n", i}});
    while (reading.try_recv()) {
    }
  }
  // The stalled reader keeps what was queued before the cut, in order, then sees the end.
  size_t n = 0;
  while (auto e = stalled.try_recv()) EXPECT_EQ(e->properties["n"], n++);
  EXPECT_EQ(n, events::kSubscriberBacklog);
  EXPECT_TRUE(stalled.is_finished());
  EXPECT_FALSE(reading.is_finished());
  EXPECT_EQ(bus.subscriber_count("s"), 1u);
}

TEST_F(SessionApiTest, AStreamWhoseClientStopsReadingIsClosed) {
  const std::string sid = make_session();
  auto stalled = open_events("/api/sessions/" + sid + "/events");
  ASSERT_TRUE(stalled);
  const std::string filler(2000, 'x');
  // Far more than the socket buffers hold: the server's writes block and the queue grows
  // until the bus cuts it off.
  const size_t total = events::kSubscriberBacklog * 3;
  for (size_t i = 0; i < total; ++i) app_->bus().emit(sid, "message.part", Json{{"n", i}, {"f", filler}});
  EXPECT_EQ(app_->bus().subscriber_count(sid), 0u);

  // The client reads again: it gets a prefix of the events in order, then the end of the
  // stream (and would reconnect).
  size_t events = 0;
  while (auto f = stalled->next(5000)) {
    if (*f == kHeartbeat) continue;
    ASSERT_NE(f->find("\"n\":" + std::to_string(events) + ","), std::string::npos);
    ++events;
  }
  EXPECT_TRUE(stalled->closed());
  EXPECT_GT(events, 0u);
  EXPECT_LT(events, total);
  // A new stream of the same session works.
  auto again = open_events("/api/sessions/" + sid + "/events");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next(), kHeartbeat);
}

}  // namespace
}  // namespace session_tests

namespace session_tests {
namespace {

TEST_F(SessionApiTest, RoomStreamHasNoHeartbeatAndKeepsAliveOnTheRoomsEventsOnly) {
  EXPECT_EQ(post("/api/groups", Json{{"id", "r"}}).status, 200);
  EXPECT_EQ(get("/api/groups/nope/events").body, R"({"error":"Group not found"})");
  auto room = open_events("/api/groups/r/events");
  ASSERT_TRUE(room);
  // No heartbeat frame: nothing until 15 s of silence, then the comment.
  EXPECT_EQ(room->next(200), std::nullopt);
  advance(15s);
  EXPECT_EQ(room->next(), kKeepAlive);
  app_->bus().emit("group:other", "group.message.new", Json{{"id", "x"}});
  app_->bus().emit("group:r", "group.turn.started", Json{{"group_id", "r"}, {"staff", "ana"}});
  expect_session_frame(room->next(), R"({"group_id":"r","staff":"ana"})", "group.turn.started");
  EXPECT_EQ(room->next(100), std::nullopt);
  advance(15s);
  EXPECT_EQ(room->next(), kKeepAlive);
}

}  // namespace
}  // namespace session_tests
