// The inbound road in one process: the dispatcher started by start_managers, the pacer on a
// manual clock, the channel queues and dispatch to staff desks and team rooms, with a real
// data directory and the fake model provider on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "api/chat/chat.hpp"
#include "app/start_managers.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/pacer.hpp"
#include "connectors/routing/guards.hpp"
#include "connectors/routing/routing.hpp"
#include "fake_provider.hpp"
#include "groups/out.hpp"
#include "groups/types.hpp"
#include "input_rules/trail.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using connectors::InboundMessage;
using core::json::Json;
using input_rules::TrailEntry;
using namespace std::chrono_literals;
using Sessions = stores::sessions::SessionStore;

class InboundRoadTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    testing_support::write_file(dir() / "config" / "bridge.json", R"({"mode":"remote"})");
    fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
      return testing_support::FakeReply::text("Done.");
    });
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", fake_.base_url(), "k");
      s.add_model(p.id, "m1", "m1");
    });
    pacer_ = app_->services.get<connectors::pacer::ConvoPacer>(app_state::service_name::pacer);
    ASSERT_TRUE(pacer_);
    pacer_->set_clock(clock_);
    channels_ = connectors::manager::of(app_->services);
    trail_ = input_rules::trail_of(*app_);
    events_.emplace(app_->bus().subscribe_global());
  }
  void TearDown() override {
    // Held bursts still sleep on the manual clock: let them end.
    for (int i = 0; i < 50 && clock_->waiters() > 0; ++i) {
      clock_->advance(10s);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(30)));
    DataDirTest::TearDown();
  }
  void start_dispatcher() { app::start_managers(st_, 9000); }

  void channel(const std::string& id, const std::string& title, connectors::ChannelRouting routing,
               std::function<void(connectors::Channel&)> more = {}) {
    connectors::Channel c;
    c.id = id;
    c.connector = "generic-webhook";
    c.title = title;
    c.routing = std::move(routing);
    if (more) more(c);
    channels_->with_store([&](auto& s) { s.put(c); });
  }
  void member(const std::string& name) {
    staff::StaffWriteRequest r;
    r.name = name;
    auto s = staff::run::with_store(*app_, [&](staff::StaffStore& store) { return store.create(r); });
    ASSERT_TRUE(s && *s);
  }
  static InboundMessage msg(const std::string& ch, const std::string& peer, const std::string& text,
                            const std::string& id) {
    InboundMessage m;
    m.channel_id = ch;
    m.peer = peer;
    m.text = text;
    m.platform_msg_id = id;
    return m;
  }
  // Trail entries of the channel, oldest first.
  std::vector<TrailEntry> trail(const std::string& ch = "") {
    auto r = trail_->recent(ch, 200);
    return {r.rbegin(), r.rend()};
  }
  std::vector<std::string> decisions(const std::string& ch = "") {
    std::vector<std::string> out;
    for (const auto& e : trail(ch)) out.push_back(e.decision + ": " + e.note);
    return out;
  }
  template <class F>
  bool eventually(F&& f) {
    for (int i = 0; i < 1000 * testing_support::kTimeScale; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool has_decision(const std::string& ch, const std::string& what) {
    auto d = decisions(ch);
    return std::find(d.begin(), d.end(), what) != d.end();
  }
  // Publishes and waits until the pacer holds it (its firing task sleeps).
  void publish_held(InboundMessage m) {
    const size_t before = clock_->waiters();
    channels_->publish_inbound(std::move(m));
    ASSERT_TRUE(eventually([&] { return clock_->waiters() > before; }));
  }
  void fire_held() {
    for (int i = 0; i < 10; ++i) {
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<Json> drop_events() {
    std::vector<Json> out;
    for (auto e = events_->try_recv(); e.kind != decltype(e)::Kind::Empty; e = events_->try_recv())
      if (e.kind == decltype(e)::Kind::Value) {
        if (e.value->type == "channel.inbound.dropped") dropped_.push_back(e.value->properties);
        if (e.value->type == "input.message.routed") routed_.push_back(e.value->properties);
      }
    out = dropped_;
    return out;
  }

  testing_support::FakeProvider fake_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<connectors::pacer::ConvoPacer> pacer_;
  std::shared_ptr<connectors::manager::ConnectorManager> channels_;
  std::shared_ptr<input_rules::DecisionTrail> trail_;
  std::optional<core::BroadcastReceiver<events::Event>> events_;
  std::vector<Json> dropped_, routed_;
};

TEST_F(InboundRoadTest, APublishedMessageReachesTheChannelsStaffDesk) {
  member("anna");
  channel("tg1", "Orders", {.mode = "staff", .default_staff = "anna"});
  start_dispatcher();
  auto m = msg("tg1", "12345", "Where is my order?", "tg1:55");
  m.peer_title = "Bob";
  m.random_id = " r9 ";
  m.date = "1700";
  publish_held(m);
  EXPECT_EQ(decisions("tg1"), std::vector<std::string>{"debounced: held for coalescing (fragment 1 in window)"});
  fire_held();
  ASSERT_TRUE(eventually([&] { return has_decision("tg1", "direct: desk of anna"); }));
  EXPECT_EQ(decisions("tg1")[1], "coalesced: fired after debounce (1 fragment combined)");
  std::optional<models::Session> desk;
  ASSERT_TRUE(eventually([&] {
    auto all = app_->sessions.with([](Sessions& s) { return s.list_sessions(""); });
    for (const auto& s : all)
      if (s.title == "Desk: anna · Orders · Bob" && s.state == "idle") desk = s;
    return desk.has_value() &&
           app_->sessions.with([&](Sessions& s) { return s.get_messages(desk->id).size() >= 2; });
  }));
  auto ms = app_->sessions.with([&](Sessions& s) { return s.get_messages(desk->id); });
  const std::string& prompt = ms[0].content;
  const auto at = prompt.find("Msg id: ");
  ASSERT_NE(at, std::string::npos) << prompt;
  const std::string id = prompt.substr(at + 8, prompt.find(' ', at + 8) - at - 8);
  EXPECT_TRUE(id.starts_with("tg1:coalesced-")) << id;
  EXPECT_EQ(prompt, "New inbound message\nFrom: 12345 (display name: Bob)\nOn: channel \"Orders\" (channel id: tg1)\n"
                    "Msg id: " + id + " — to reply quoting THIS message, send on the channel with reply_to=\"r9\" "
                    "reply_date=\"1700\"\n\nWhere is my order?\n\n");
  ASSERT_TRUE(eventually([&] {
    drop_events();
    return routed_.size() >= 3;
  }));
  for (const auto& r : routed_) EXPECT_EQ(r.size(), 17u);
}

TEST_F(InboundRoadTest, DispatcherChecksDropInOrder) {
  channel("tg1", "Orders", {}, [](auto& c) { c.allow_from = {"Ann"}; });
  channel("off", "Off", {}, [](auto& c) { c.enabled = false; });
  channel("muted", "Muted", {}, [](auto& c) { c.ignore_peer_with_aliases("7", "", {}); });
  connectors::routing::spawn_dispatcher(st_);
  connectors::routing::record_outbound(*app_, "tg1", "Ann", "your parcel left today");
  auto dup = msg("tg1", "Ann", "hello there", "tg1:1");
  channels_->publish_inbound(dup);
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  channels_->publish_inbound(dup);                                                     // duplicate id
  channels_->publish_inbound(msg("tg1", "Ann", "Your parcel left today!", "tg1:2"));  // echo
  channels_->publish_inbound(msg("nowhere", "Ann", "hi", "n:1"));
  channels_->publish_inbound(msg("secretary-x", "Ann", "hi", "sx:1"));
  channels_->publish_inbound(msg("off", "Ann", "hi", "off:1"));
  channels_->publish_inbound(msg("tg1", "ann", "hi", "tg1:3"));
  channels_->publish_inbound(msg("tg1", " Ann", "hi", "tg1:4"));
  auto uid = msg("muted", "x", "hi", "m:1");
  uid.peer_uid = "7";
  channels_->publish_inbound(uid);
  ASSERT_TRUE(eventually([&] { return trail().size() >= 9; }));
  channels_->publish_inbound(msg("secretary_x", "Ann", "published", "s_:1"));
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 2; }));
  EXPECT_EQ(decisions(), (std::vector<std::string>{
                             "debounced: held for coalescing (fragment 1 in window)",
                             "dropped: duplicate platform message id (dedup)",
                             "dropped: own outgoing message echoed back",
                             "dropped: unknown channel",
                             "dropped: unknown channel",
                             "dropped: channel is disabled",
                             "dropped: peer not in allowlist",
                             "dropped: peer not in allowlist",
                             "dropped: peer is on the channel ignore list",
                             "debounced: held for coalescing (fragment 1 in window)",
                         }));
  // The duplicate leaves no drop event; every other drop does.
  ASSERT_TRUE(eventually([&] { return drop_events().size() >= 7; }));
  EXPECT_EQ(drop_events().size(), 7u);
  EXPECT_EQ(dropped_[0].dump(), R"({"channel":"tg1","peer":"Ann","reason":"own outgoing message echoed back"})");
  // The filtered feed fires with no channel record: no team listens yet.
  fire_held();
  ASSERT_TRUE(eventually([&] {
    return has_decision("secretary_x", "filtered: secretary published; no listening team matched yet");
  }));
}

TEST_F(InboundRoadTest, RoutingTable) {
  member("anna");
  member("bo");
  auto store = groups::out::store_of(*app_);
  groups::types::Group room{.id = "g1", .title = "Sales"};
  ASSERT_TRUE(store->save(room).ok());
  channel("grp", "Group chat", {.mode = "group", .group = "g1"});
  channel("grp0", "Group empty", {.mode = "group"});
  channel("desk", "Desk", {.mode = "staff", .default_staff = "anna", .peers = {{"vip", "secretary"}, {"7", "ghost"}}});
  channel("wf", "Wf", {.mode = "workflow", .workflow = "flow1"});
  auto m = msg("grp", "42", "need a quote", "grp:1");
  m.sender_uid = "u1";
  m.sender_title = "Carol";
  m.peer_title = "Team chat";
  connectors::routing::dispatch(st_, m);
  auto posted = store->list_messages("g1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].role, "channel");
  EXPECT_EQ(posted[0].author, "Carol");
  EXPECT_EQ(posted[0].content, "need a quote");
  std::vector<std::string> keys;
  for (auto it = posted[0].meta.begin(); it != posted[0].meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer", "peer_title", "sender_uid", "sender_title", "sender_label",
                                             "peer_kind", "mentioned", "reply_to", "reply_to_date", "random_id",
                                             "date_ms", "history", "message_id", "channel", "filtered"}));
  EXPECT_EQ(posted[0].meta["message_id"], "grp:1");
  EXPECT_EQ(decisions("grp"), std::vector<std::string>{"direct: sent to team"});
  EXPECT_EQ(trail("grp")[0].targets, std::vector<std::string>{"g1"});

  connectors::routing::dispatch(st_, msg("grp0", "42", "x", "g0:1"));
  EXPECT_EQ(decisions("grp0"),
            (std::vector<std::string>{
                "dropped: no team entry matches this input — set one up in Teams (direct or secretary-filtered)",
                "no-match: no team entry matches this input"}));

  connectors::routing::dispatch(st_, msg("desk", "vip", "x", "d:1"));
  connectors::routing::dispatch(st_, msg("desk", "7", "x", "d:2"));
  EXPECT_EQ(decisions("desk"),
            (std::vector<std::string>{
                "dropped: no team entry matches this input — set one up in Teams (direct or secretary-filtered)",
                "no-match: no team entry matches this input", "direct: desk of ghost",
                "dropped: staff 'ghost' not found"}));

  connectors::routing::dispatch(st_, msg("wf", "1", "x", "w:1"));
  EXPECT_EQ(decisions("wf"), std::vector<std::string>{"direct: workflow flow1"});
  EXPECT_EQ(trail("wf")[0].targets, std::vector<std::string>{"flow1"});

  // Muted while queued: an alias on the ignore list is enough.
  channels_->with_store([&](auto& s) {
    auto c = *s.get("desk");
    c.ignore_peer_with_aliases("spam-alias", "", {});
    s.put(c);
  });
  auto muted = msg("desk", "99", "x", "d:3");
  muted.peer_aliases = {"spam-alias"};
  connectors::routing::dispatch(st_, muted);
  EXPECT_EQ(decisions("desk").back(), "dropped: peer is on the channel ignore list (muted while queued)");
  EXPECT_EQ(connectors::routing::reply_hint_line(msg("a", "b", "c", "d")), "");
}

TEST_F(InboundRoadTest, FullQueueRefusesWhileOtherChannelsFlow) {
  // A routed workflow keeps the first message of "slow" in dispatch while 256 more wait.
  channel("slow", "Slow", {});
  channel("fast", "Fast", {});
  std::mutex gate;
  std::unique_lock hold_gate(gate);
  auto& queue = channels_->queue();
  std::atomic<int> fast_done{0};
  auto handler = [&](InboundMessage m) {
    if (m.channel_id == "slow") std::lock_guard g(gate);
    else ++fast_done;
  };
  ASSERT_FALSE(queue.enqueue(msg("slow", "p", "first", "s:0"), handler));
  ASSERT_TRUE(eventually([&] { return queue.waiting("slow") == 0; }));
  for (int i = 1; i <= 256; ++i) ASSERT_FALSE(queue.enqueue(msg("slow", "p", "m", "s:" + std::to_string(i)), handler));
  EXPECT_EQ(queue.enqueue(msg("slow", "p", "m", "s:257"), handler), std::optional<std::string>("channel queue is full"));
  ASSERT_FALSE(queue.enqueue(msg("fast", "p", "m", "f:1"), handler));
  EXPECT_TRUE(eventually([&] { return fast_done == 1; }));
  hold_gate.unlock();
  EXPECT_TRUE(eventually([&] { return queue.waiting("slow") == 0; }));
}

TEST_F(InboundRoadTest, ANewMessageStopsTheDesksRunningTurnAndDeletionsRetract) {
  member("anna");
  channel("tg1", "Orders", {.mode = "staff", .default_staff = "anna"});
  // An earlier message's desk turn made the conversation's session; its turn counts as running.
  connectors::routing::dispatch(st_, msg("tg1", "42", "earlier", "tg1:0"));
  auto all = app_->sessions.with([](Sessions& s) { return s.list_sessions(""); });
  ASSERT_EQ(all.size(), 1u);
  const std::string sid = all[0].id;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(st_.aborts->mu);
    st_.aborts->flags[sid] = flag;
  }
  connectors::routing::spawn_dispatcher(st_);
  publish_held(msg("tg1", "42", "first", "tg1:1"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(decisions("tg1")[1],
            "debounced: held for coalescing (fragment 1 in window — superseded live turn (1 staff, 0 workflow run(s) "
            "aborted))");
  // A deletion of the only held fragment: a drop, nothing fires.
  channels_->publish_delete("tg1", "42", {"tg1:1"});
  ASSERT_TRUE(eventually([&] { return !pacer_->has_pending("tg1", "42"); }));
  ASSERT_TRUE(eventually([&] {
    return has_decision("tg1", "dropped: message deleted by author before firing (1 fragment(s) retracted)");
  }));
}

}  // namespace
