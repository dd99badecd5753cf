// The event-stream tunnel against a scripted relay socket: the subscription frames, the event
// conversion, the ending steps, and the bound on what waits for a client that stops reading.
#include <sys/socket.h>
#include <unistd.h>

#include "event_stream.hpp"
#include "fake_websocket.hpp"
#include "remote_fixture.hpp"

namespace remote_tests {
namespace {

// The scripted relay is a member, so it has its port before SetUp writes it as local_port, and the
// tunnel then dials it as the local relay. The three shares cover a complete entry, one with an
// empty secret and one without a stream entry.
class TunnelTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    write_config(Json{{"local_port", relay_.port()}});
    set_shares({Json{{"service", "a"}, {"api_entry", "EA"}, {"stream_entry", "SA"}, {"api_secret", "sec"}},
                Json{{"service", "nosecret"}, {"stream_entry", "SN"}, {"api_secret", ""}},
                Json{{"service", "nostream"}, {"api_entry", "EN"}}});
  }
  std::unique_ptr<testing_support::FrameReader> open(const std::string& path, std::string* head = nullptr) {
    return testing_support::open_event_stream(server_->port(), path, head);
  }
  // Polls every 5 ms until the scaled limit. The last call after the loop catches a condition that
  // came true during the final sleep.
  bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit * testing_support::kTimeScale;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
  }
  // Wraps an event in the envelope that the tunnel accepts from the relay; other types are
  // dropped.
  std::string outbound(const Json& body) {
    return Json{{"type", "channel.outbound"}, {"body", body}}.dump();
  }

  fake_ws::FakeWebSocketServer relay_{fake_ws::Options{}};
};

TEST_F(TunnelTest, OpeningFailuresAnswerInOrder) {
  struct Case {
    const char* path;
    int status;
    const char* error;
  };
  for (const Case& c : {Case{"/api/remote/zzz/api/sessions/s/events", 404, "remote app not found"},
                        Case{"/api/remote/nostream/api/sessions/s/events", 503,
                             "remote app has no stream entry (offline or old version)"}}) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json_of(r), (Json{{"error", c.error}})) << c.path;
  }
  // This replaces the whole file, so the relay's local_port is gone too, and remote mode is left
  // without any relay to use.
  write_config(Json{{"mode", "remote"}});
  EXPECT_EQ(json_of(call("GET", "/api/remote/nostream/api/sessions/s/events"))["error"],
            "remote app has no stream entry (offline or old version)")
      << "the stream entry is checked before the relay settings";
  EXPECT_EQ(json_of(call("GET", "/api/remote/a/api/sessions/s/events")), Json::parse(R"({"error":"bridge not configured"})"));
  // Back to local mode, with a port where no listener is expected, so the failure now comes from
  // the connection attempt.
  write_config(Json{{"local_port", 1}});
  auto r = call("GET", "/api/remote/a/api/sessions/s/events");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind("socket connect failed: ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("sec"), std::string::npos) << "the socket address carries the secret and is never shown";
}

TEST_F(TunnelTest, EventsArriveConvertedAndTheCloseEndsTheStream) {
  std::string head;
  auto reader = open("/api/remote/a/api/sessions/s1/events", &head);
  ASSERT_TRUE(reader);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  // The subscription arrives on another thread, so received() may be indexed only after this wait.
  ASSERT_TRUE(relay_.wait_received(1));
  EXPECT_EQ(relay_.received()[0], R"({"type":"subscribe","sid":"s1"})");
  // The space at the end of the searched text closes the request target, so anything after the
  // secret would fail the match.
  EXPECT_NE(relay_.handshakes()[0].find("GET /socket/SA?secret=sec "), std::string::npos);

  // Of these ten frames the first five must yield nothing: broken JSON, a binary frame, a type in
  // the wrong case, a missing body and an event name with a line break. The ping needs a pong, and
  // the last four become events.
  relay_.send({fake_ws::Frame::text("not json"), fake_ws::Frame::bin("xx"),
               fake_ws::Frame::text(R"({"type":"Channel.Outbound","body":{"event":"no"}})"),
               fake_ws::Frame::text(R"({"type":"channel.outbound"})"),
               fake_ws::Frame::text(outbound(Json{{"event", "bad\nname"}, {"data", 1}})),
               fake_ws::Frame::ping_with("pp"),
               fake_ws::Frame::text(outbound(Json{{"event", "turn"}, {"data", R"({"z":1,"a":2})"}})),
               fake_ws::Frame::text(outbound(Json{{"event", 5}, {"data", "word"}})),
               fake_ws::Frame::text(outbound(Json{{"event", "nodata"}})),
               fake_ws::Frame::text(outbound(Json{{"data", Json::array({1, 2})}}))});
  struct Want {
    const char* type;
    const char* data;
  };
  // Taken before the frames are read, as a lower bound for their ids.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Text data that parses as JSON is passed on as that JSON with its key order, so z stays before
  // a; "word" does not parse and stays a text. Missing data becomes null, and a missing or
  // non-text event name becomes "message". A dropped frame that got through would upset this
  // sequence.
  for (const Want& w : {Want{"turn", R"({"z":1,"a":2})"}, Want{"message", R"("word")"}, Want{"nodata", "null"},
                        Want{"message", "[1,2]"}}) {
    auto f = testing_support::next_frame(*reader, std::chrono::seconds(10) * testing_support::kTimeScale);
    ASSERT_TRUE(f) << w.type;
    EXPECT_EQ(f->type, w.type);
    EXPECT_EQ(f->data.dump(), w.data);
    EXPECT_GE(f->id, before) << "ids are this host's time";
  }
  EXPECT_TRUE(eventually([&] { return relay_.pongs() == std::vector<std::string>{"pp"}; }));

  relay_.drop_all();
  EXPECT_TRUE(reader->closed(10000 * testing_support::kTimeScale));
  // The client can see the close before the tunnel's task has finished, hence the polling.
  EXPECT_TRUE(eventually([&] { return reg_->tasks.running() == 0; }));
}

TEST_F(TunnelTest, QuietStreamsCarryTheKeepAliveCommentAndNoHeartbeat) {
  // Shortened before the stream is opened, so three comments arrive quickly.
  st_.streams->keep_alive = std::chrono::milliseconds(50);
  auto reader = open("/api/remote/a/api/sessions/s1/events");
  ASSERT_TRUE(reader);
  for (int i = 0; i < 3; ++i) {
    auto raw = reader->next(5000 * testing_support::kTimeScale);
    ASSERT_TRUE(raw);
    // The raw text is compared, so a heartbeat event between the comments would fail the test.
    EXPECT_EQ(*raw, ": keep-alive\n\n");
  }
}

TEST_F(TunnelTest, TheGlobalStreamSubscribesGloballyAndUnsubscribesWithAnEmptySid) {
  // With a remote active, the plain events path is tunnelled without naming a service in the
  // address.
  app_->active_remote.set("nosecret");
  auto reader = open("/api/events");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(relay_.wait_received(1));
  EXPECT_EQ(relay_.received()[0], R"({"type":"subscribe_global"})");
  EXPECT_NE(relay_.handshakes()[0].find("GET /socket/SN "), std::string::npos) << "an empty secret adds no query";
  relay_.send({fake_ws::Frame::text(outbound(Json{{"event", "x"}, {"data", 1}}))});
  ASSERT_TRUE(testing_support::next_frame(*reader, std::chrono::seconds(10) * testing_support::kTimeScale));
  // The interface goes; the next event finds it gone and ends the tunnel.
  reader.reset();
  // The tunnel notices a departed client only when it writes, and a first write to a closed
  // connection can still succeed. Each poll therefore sends another event until the second frame,
  // the unsubscribe, arrives.
  EXPECT_TRUE(eventually([&] {
    relay_.send({fake_ws::Frame::text(outbound(Json{{"event", "x"}, {"data", 2}}))});
    return relay_.received().size() >= 2;
  }));
  EXPECT_EQ(relay_.received()[1], R"({"type":"unsubscribe","sid":""})");
}

TEST_F(TunnelTest, AClientThatStopsReadingBoundsWhatWaitsAndTheStreamCloses) {
  // Here too the session path names no service; the active remote "a" decides where it goes.
  app_->active_remote.set("a");
  auto reader = open("/api/sessions/slow/events");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(relay_.wait_received(1));
  EXPECT_EQ(relay_.received()[0], R"({"type":"subscribe","sid":"slow"})");
  // A small receive buffer limits how much the system takes in for the idle client, so the backlog
  // reaches the tunnel sooner.
  int small = 4096;
  ::setsockopt(reader->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string pad(2000, 'p');
  // Far more than the bound, in batches, while the client reads nothing (on a loaded machine
  // the tunnel may take a while to read what the relay sent: batches go on until it gives up).
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * testing_support::kTimeScale;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::vector<fake_ws::Frame> frames;
    // A batch is 1000 events of 2000 characters, about 2 MB before the JSON around them.
    for (int i = 0; i < 1000; ++i) frames.push_back(fake_ws::Frame::text(outbound(Json{{"event", "e"}, {"data", pad}})));
    relay_.send(std::move(frames));
    // The subscribe is the first frame received, so a second one means that the tunnel has
    // unsubscribed. If it does not come within 300 ms, scaled, the next batch follows.
    ended = eventually([&] { return relay_.received().size() >= 2; }, std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(ended) << "the tunnel never gave up on its stalled reader";
  EXPECT_EQ(relay_.received()[1], R"({"type":"unsubscribe","sid":"slow"})");
  // Giving up must also end the task, not just the subscription.
  EXPECT_TRUE(eventually([&] { return reg_->tasks.running() == 0; }));
}

}  // namespace
}  // namespace remote_tests
