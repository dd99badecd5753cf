// Frames from the relay: entry assignments, channel messages behind their secret, and the share
// frames with the state and interface events they leave.
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "relay_fixture.hpp"

namespace relay_tests {
namespace {

using namespace std::chrono_literals;

// Frames the session has read so far are handled: a ping sent after them is answered only once
// the reader is back at reading.
void sync(RelayTest& t, fake_ws::FakeWebSocketServer& relay, const std::string& tag) {
  // The tag must be new for the connection, because pongs() also returns those of earlier pings
  // and an old tag would end the wait at once.
  relay.send({fake_ws::Frame::ping_with(tag)});
  auto pongs = [&] { auto p = relay.pongs(); return std::find(p.begin(), p.end(), tag) != p.end(); };
  // Up to 2000 waits of 5 ms, about ten seconds, stretched by the time scale for slow builds.
  for (int i = 0; i < 2000 * testing_support::kTimeScale && !pongs(); ++i) std::this_thread::sleep_for(5ms);
  // In a helper this leaves the helper alone; the calling test runs on and its own checks fail
  // after it.
  ASSERT_TRUE(pongs());
  (void)t;
}

// Members of extra are copied last and so replace a base member of the same name.
Json inbound(const std::string& transport, const std::string& entry, Json extra = Json::object()) {
  Json f = Json::object();
  f["type"] = "channel.inbound";
  f["transport"] = transport;
  f["entry_id"] = entry;
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

// The object check has to come first, since value() throws on JSON that is not an object.
size_t count_type(const std::vector<Json>& frames, const std::string& type) {
  return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const Json& f) {
    return f.is_object() && f.value("type", "") == type;
  }));
}

TEST_F(RelayTest, AnEntryIsRecordedOnlyWhenThisSessionAskedForIt) {
  start_local_server();
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());  // sharing off: no entry is asked for
  testing::internal::CaptureStderr();
  start_session();
  // The first frame from the client shows that the session is connected; what the relay sends
  // before that would reach nobody.
  ASSERT_TRUE(relay.wait_received(1));
  // The assignment goes first and the request uses its id. Had the session recorded it, the
  // request would have been replayed to the local server and answered with entry.outbound.
  relay.send({fake_ws::Frame::text(R"({"type":"entry.assigned","name":"api","entry_id":"E1"})"),
              fake_ws::Frame::text(inbound("webhook", "E1", Json::parse(R"({"request_id":"r1","path":"/api/health"})")).dump())});
  sync(*this, relay, "a");
  EXPECT_FALSE(reg_->api_entry.get().has_value());
  EXPECT_EQ(reg_->tasks.running(), 0u);
  EXPECT_EQ(count_type(frames(relay), "entry.outbound"), 0u) << "the request was not replayed";
  // The session must end before the captured text is taken, so that no line is still to be
  // written.
  reg_->request_stop();
  ASSERT_TRUE(session_ended());
  std::string err = testing::internal::GetCapturedStderr();
  // Without a recorded entry the frame is treated as a channel message. It names no channel, so
  // the message ends in a blank.
  EXPECT_NE(err.find("[bridge-entries] inbound for unknown channel \n"), std::string::npos) << err;
}

TEST_F(RelayTest, AskedEntriesNeedAnId) {
  // Answers each request with the name it asked for, but adds an id for "stream" alone; other
  // frames get no answer.
  fake_ws::FakeWebSocketServer relay({.script = [](const std::string& text, size_t) {
    Json f = Json::parse(text);
    if (f["type"] != "entry.request") return std::vector<fake_ws::Frame>{};
    Json a = {{"type", "entry.assigned"}, {"name", f["name"]}};
    if (f["name"] == "stream") a["entry_id"] = "S1";
    return std::vector<fake_ws::Frame>{fake_ws::Frame::text(a.dump())};
  }});
  write_config(relay.port(), Json::parse(R"({"share":{"enabled":true}})"));
  start_session();
  ASSERT_TRUE(eventually([&] { return reg_->stream_entry.get() == std::optional<std::string>("S1"); }));
  // The api assignment has to be handled before its absence means anything; otherwise the check
  // could pass just because the frame was not read yet.
  sync(*this, relay, "b");
  EXPECT_FALSE(reg_->api_entry.get().has_value()) << "an assignment without an id is not recorded";
  // Each assignment publishes the share again, the later one with the stream entry.
  EXPECT_TRUE(eventually([&] { return count_type(frames(relay), "share.publish") == 3; }));
}

TEST_F(RelayTest, ChannelMessagesPresentTheChannelSecret) {
  auto channels = std::make_shared<FakeChannels>();
  // The channel starts without a secret. The first message for it makes one and is itself refused,
  // since its sender could not have known it.
  channels->channels = {{"ch1", "ws-9", true, "bridge", "tg", ""}};
  reg_->channels.set(channels);
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  testing::internal::CaptureStderr();
  start_session();
  ASSERT_TRUE(relay.wait_received(1));
  auto msg = [](Json body) { return fake_ws::Frame::text(inbound("tg", "", {{"channel_id", "ch1"}, {"body", body}}).dump()); };
  // The first frame names a channel that does not exist, the second makes the secret for ch1.
  relay.send({fake_ws::Frame::text(inbound("tg", "", {{"channel_id", "nope"}}).dump()), msg({{"token", "guess"}, {"text", "t0"}})});
  sync(*this, relay, "c");
  EXPECT_TRUE(channels->published.empty()) << "the minting message is refused";
  // Read after sync, because the secret exists only once the second frame has been handled.
  std::string secret = channels->get("ch1")->secret_token;
  ASSERT_EQ(secret.size(), 48u);

  std::string digest = sha256sum(secret);
  // The two accepted messages use different member names for the same things: token or secret,
  // text or body, from or peer. The second presents the secret as its digest, the third a wrong
  // one.
  relay.send({msg({{"token", " " + secret + " "}, {"text", "t1"}, {"from", "p1"}, {"id", "m1"}, {"from_name", "Ann"}}),
              msg({{"secret", "sha256:" + digest}, {"body", "t2"}, {"peer", "p2"}, {"from_name", 5}, {"peer_title", "X"}}),
              msg({{"token", "wrong"}, {"text", "t3"}})});
  sync(*this, relay, "d");
  ASSERT_EQ(channels->published.size(), 2u);
  const auto& a = channels->published[0];
  EXPECT_EQ(a.channel_id, "ch1");
  EXPECT_EQ(a.workspace, "ws-9");
  EXPECT_EQ(a.peer_id, "p1");
  EXPECT_EQ(a.text, "t1");
  // The channel id is put in front, so equal message ids from two channels do not collide.
  EXPECT_EQ(a.platform_message_id, "ch1:m1");
  EXPECT_EQ(a.peer_title, "Ann");
  const auto& b = channels->published[1];
  EXPECT_EQ(b.peer_id, "p2");
  EXPECT_EQ(b.text, "t2");
  // from_name is looked at first, and being present as a number it still keeps peer_title "X" from
  // being used.
  EXPECT_EQ(b.peer_title, "") << "a non-string from_name leaves the title empty";
  // This message has no id, so twelve characters are made up after the prefix: 4 + 12 = 16.
  EXPECT_EQ(b.platform_message_id.size(), std::string("ch1:").size() + 12);
  reg_->request_stop();
  ASSERT_TRUE(session_ended());
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {"[bridge-entries] inbound for unknown channel nope\n",
                           "[bridge-entries] minted inbound secret token for /ch1\n",
                           "[bridge-entries] rejected inbound for /ch1: bad token\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

TEST_F(RelayTest, ShareFramesLeaveStateAndEvents) {
  fake_ws::FakeWebSocketServer relay({});
  write_config(relay.port());
  // Subscribed before the session starts, so the count of events at the end misses none.
  auto events = app_->bus().subscribe_global();
  start_session();
  ASSERT_TRUE(relay.wait_received(1));
  // The frames are sent as one batch and handled in order: the list reply must come before the
  // grant, which then updates an entry already in the list.
  relay.send({fake_ws::Frame::text(R"({"type":"share.connect_request","request_id":"q1","requester_name":"A"})"),
              fake_ws::Frame::text(R"({"type":"share.connect_request","request_id":"q1","requester_name":"B"})"),
              fake_ws::Frame::text(R"({"type":"share.list_reply","shares":[{"service":"keep"},{"service":7},{"service":"own-x"}]})"),
              fake_ws::Frame::text(R"({"type":"share.connect_granted","owner_service":"own-x","name":"N"})"),
              fake_ws::Frame::text(R"({"type":"share.connections_changed"})"),
              fake_ws::Frame::text(R"({"type":"share.connections_reply","connections":"no"})")});
  sync(*this, relay, "e");
  auto pending = reg_->pending_requests.get();
  // The repeated request id does not add a second entry, and the first requester name stays. An
  // event is still sent for each frame, as the count at the end shows.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].dump(), R"({"request_id":"q1","requester_name":"A"})");
  auto shares = reg_->shares.get();
  // The grant takes the place of the listed own-x instead of adding a fourth share. The members it
  // did not bring are written as null.
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[2].dump(),
            R"({"service":"own-x","name":"N","device":null,"tolvane_id":null,"instance_id":null,"api_entry":null,"stream_entry":null,"api_secret":null})");
  EXPECT_FALSE(app_->active_remote.get().has_value()) << "a grant nobody asked for switches nothing";
  // The connections member is a string, not an array, so it leaves the list empty.
  EXPECT_TRUE(reg_->connections.get().empty());
  // The notice of a change carries no data; the session answers it by asking the relay for the
  // list.
  EXPECT_TRUE(eventually([&] { return count_type(frames(relay), "share.connections_list") == 1; }));

  // A grant this process asked for switches remote mode on; "share.disconnected" off again.
  ASSERT_TRUE(bridge_entries::request_connect(st_, *reg_, "KEY").ok());
  auto connect = wait_frame(relay, [](const Json& f) { return f.value("type", "") == "share.connect"; });
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["share_key"], "KEY");
  // rfind from position 0 compares the beginning alone. The s after the colon is the first letter
  // of the system id.
  EXPECT_EQ(std::string((*connect)["requester_instance_id"]).rfind("system:s", 0), 0u);
  relay.send({fake_ws::Frame::text(R"({"type":"share.connect_granted","owner_service":"owner"})")});
  sync(*this, relay, "f");
  EXPECT_EQ(app_->active_remote.get(), std::optional<std::string>("owner"));
  relay.send({fake_ws::Frame::text(R"({"type":"share.connect_granted","owner_service":"again"})")});
  // The one request was used up by the first grant, so this second grant is recorded but does not
  // switch.
  sync(*this, relay, "g");
  EXPECT_EQ(app_->active_remote.get(), std::optional<std::string>("owner")) << "one request, one switch";
  relay.send({fake_ws::Frame::text(R"({"type":"share.disconnected","x":1})")});
  sync(*this, relay, "h");
  EXPECT_FALSE(app_->active_remote.get().has_value());

  std::vector<std::string> seen;
  while (true) {
    // The receive does not wait. The last sync has already made sure that the frames were handled,
    // so anything but a value means the queue is empty.
    auto e = events.try_recv();
    if (e.kind != decltype(e)::Kind::Value) break;
    seen.push_back(e.value->type);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bridge.share.request"), 2);
  // The grants are own-x, owner and again: each sends an event, whether or not it switched remote
  // mode.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bridge.share.granted"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bridge.share.connections"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bridge.share.disconnected"), 1);
}

TEST_F(RelayTest, PublishWithAndWithoutSharing) {
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  write_config(relay.port(), Json::parse(R"({"device_name":" Desk ","tolvane":{"service":"acct"}})"));
  // Kept to show below that publishing with sharing off does not write keys or anything else into
  // the settings.
  std::string before = testing_support::read_file(bridge_config::config_path(dir()));
  start_session();
  ASSERT_TRUE(relay.wait_received(1));
  bridge_entries::publish_share(st_, *reg_);
  auto off = wait_frame(relay, [](const Json& f) { return f.value("type", "") == "share.publish"; });
  ASSERT_TRUE(off);
  std::string sys = bridge_config::load_or_create_system_id(dir());
  // The instance id joins the account service and the system id with an @. With sharing off the
  // frame carries no key, secret or entries, and the name is trimmed.
  EXPECT_EQ(off->dump(), R"({"type":"share.publish","service":"tolvane","name":"Desk","device":"Desk","tolvane_id":"acct","instance_id":"acct@)" +
                             sys + R"(","shareable":false})");
  EXPECT_EQ(testing_support::read_file(bridge_config::config_path(dir())), before);
  reg_->request_stop();
  ASSERT_TRUE(session_ended());

  // With sharing on, the session asks for the entries and each publish carries them.
  TearDown();
  // Both halves share one test body, so the fixture is set up again by hand to begin the second
  // with a new session.
  SetUp();
  // A relay of its own, so the frames recorded in the first half cannot satisfy the wait for a
  // publish here.
  fake_ws::FakeWebSocketServer relay2({.script = assigning_relay()});
  write_config(relay2.port(), Json::parse(R"({"share":{"enabled":true}})"));
  start_session();
  // Both entries must be in before publishing, because a publish sent earlier lacks them.
  ASSERT_TRUE(eventually([&] { return reg_->stream_entry.get().has_value() && reg_->api_entry.get().has_value(); }));
  auto cfg = bridge_config::BridgeConfig::load(dir());
  // The settings written above hold no key, so the session made one and saved it; from then on the
  // file must stay as it is.
  ASSERT_EQ(cfg.share.key.size(), 48u);
  std::string written = testing_support::read_file(bridge_config::config_path(dir()));
  bridge_entries::publish_share(st_, *reg_);
  // Earlier publishes may have no entry or just one, so the wait picks a frame that has both.
  auto on = wait_frame(relay2, [](const Json& f) {
    return f.value("type", "") == "share.publish" && f.contains("api_entry") && f.contains("stream_entry");
  });
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["share_key"], cfg.share.key);
  EXPECT_EQ((*on)["api_secret"], cfg.share.api_secret);
  EXPECT_EQ((*on)["api_entry"], "E-api");
  EXPECT_EQ((*on)["stream_entry"], "E-stream");
  EXPECT_EQ(testing_support::read_file(bridge_config::config_path(dir())), written) << "no second write";
}

TEST_F(RelayTest, ShareRequestsWithoutASession) {
  EXPECT_EQ(bridge_entries::request_connect(st_, *reg_, "k").error().message, "bridge not connected");
  EXPECT_EQ(bridge_entries::disconnect_remote(st_, *reg_, "s").error().message, "bridge not connected");
  EXPECT_EQ(bridge_entries::confirm_connection(st_, *reg_, "q", true).error().message, "bridge not connected");
  // A request refused for lack of a session is not counted, so it cannot stand in for a later
  // grant that nobody asked for.
  EXPECT_EQ(reg_->unanswered_connects.load(), 0);
}

}  // namespace
}  // namespace relay_tests
