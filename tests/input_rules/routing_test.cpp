// The inbound road in one process: the dispatcher started by start_managers, the pacer on a
// manual clock, the channel queues and dispatch to staff desks and team rooms, with a real
// data directory and the fake model provider on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/chat/chat.hpp"
#include "app/start_managers.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/pacer.hpp"
#include "connectors/routing/guards.hpp"
#include "connectors/routing/pairing.hpp"
#include "connectors/routing/routing.hpp"
#include "fake_provider.hpp"
#include "groups/out.hpp"
#include "groups/types.hpp"
#include "input_rules/lookups.hpp"
#include "input_rules/trail.hpp"
#include "questions/pending_questions.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pairing.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using connectors::InboundMessage;
using core::json::Json;
using input_rules::TrailEntry;
using namespace std::chrono_literals;
using Sessions = stores::sessions::SessionStore;

// Gives each test an application built on a temporary data directory, a fake provider and a pacer
// whose clock moves only when the test advances it. Messages enter in one of two ways. After a
// dispatcher is started, publish_inbound takes them through the checks and the pacer on background
// threads, so results must be polled for. Direct calls such as dispatch or handle_event skip
// earlier stages, and their results are read straight after the call. Outcomes are mostly asserted
// as trail lines, which makes the exact decision texts part of what the tests pin down.
class InboundRoadTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Written before new_in_dir, so the application opens a directory that already holds this
    // configuration.
    testing_support::write_file(dir() / "config" / "bridge.json", R"({"mode":"remote"})");
    // The same canned answer goes to every request, so a desk turn can run to its end; the first
    // test relies on this when it waits for a session with at least two messages.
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
    // Swapped in before a test publishes anything, so held bursts sleep on clock_. There waiters()
    // can count them, and they end by advance() rather than by real time.
    pacer_->set_clock(clock_);
    channels_ = connectors::manager::of(app_->services);
    trail_ = input_rules::trail_of(*app_);
    // Subscribed during set-up, so events sent while a test runs are waiting in the receiver when
    // drop_events() or paired_events() first drains it.
    events_.emplace(app_->bus().subscribe_global());
  }
  void TearDown() override {
    // Held bursts still sleep on the manual clock: let them end.
    for (int i = 0; i < 50 && clock_->waiters() > 0; ++i) {
      // Up to 50 rounds of 10 s make 500 s of manual time for at most about 100 ms of deliberate
      // real sleeping. The loop stops as soon as nobody waits on the clock. Background work must
      // then go idle before the base class tears down, because those tasks still use the
      // application and its directory.
      clock_->advance(10s);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(30)));
    DataDirTest::TearDown();
  }
  void start_dispatcher() { app::start_managers(st_, 9000); }

  // Stores a channel record built from the common fields. The hook runs last, just before the put,
  // so it can override anything set here; PairingTest uses that to replace the connector. An empty
  // hook is skipped.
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
    // The outer test asks whether the store could be reached at all, the inner one whether the
    // create succeeded. A failed ASSERT leaves this helper alone: the test body goes on with the
    // failure recorded.
    ASSERT_TRUE(s && *s);
  }
  // Fills just the four fields most tests need. Sender, uid, alias, title and quoting fields keep
  // their defaults, so a test that depends on one sets it afterwards.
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
    // recent() gives the newest entry first, hence the reversed iterators. An empty channel id
    // selects the entries of all channels, and 200 is the cap on what is returned, far above what
    // a test here produces.
    auto r = trail_->recent(ch, 200);
    return {r.rbegin(), r.rend()};
  }
  // Joins decision and note as "decision: note", so one string comparison checks both, for example
  // "direct: desk of anna".
  std::vector<std::string> decisions(const std::string& ch = "") {
    std::vector<std::string> out;
    for (const auto& e : trail(ch)) out.push_back(e.decision + ": " + e.note);
    return out;
  }
  template <class F>
  bool eventually(F&& f) {
    // Tries the condition before sleeping, so one that already holds costs nothing. Otherwise it
    // polls every 10 ms, about 10 s in total for each unit of kTimeScale. The condition may run
    // many times, so any side effects it has must bear repetition, as the accumulating
    // drop_events() does.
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
    // The count has to be read before publishing. Read afterwards, it could already include the
    // new sleeper, and the wait for growth would time out. This helper suits messages that the
    // pacer will hold; a dropped one adds no waiter and fails here.
    const size_t before = clock_->waiters();
    channels_->publish_inbound(std::move(m));
    ASSERT_TRUE(eventually([&] { return clock_->waiters() > before; }));
  }
  // Moves the manual clock by 10 s in ten steps, with a short real pause after each so that woken
  // tasks get a chance to run. Firing still finishes on other threads, so callers poll for the
  // decision afterwards.
  void fire_held() {
    for (int i = 0; i < 10; ++i) {
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  }
  // Drains the receiver into dropped_ and routed_ and returns every drop seen so far, not just the
  // new ones, which lets it be called again inside eventually(). Kinds other than Value are
  // skipped, and Empty ends the loop. Events of other types are consumed and lost, which matters
  // because paired_events() reads the same receiver.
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

  // Declared ahead of app_, so it is destroyed after the fixture has let go of the application
  // that holds its URL.
  testing_support::FakeProvider fake_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<connectors::pacer::ConvoPacer> pacer_;
  std::shared_ptr<connectors::manager::ConnectorManager> channels_;
  std::shared_ptr<input_rules::DecisionTrail> trail_;
  // Optional because a receiver exists only once SetUp has a bus to subscribe to.
  std::optional<core::BroadcastReceiver<events::Event>> events_;
  std::vector<Json> dropped_, routed_;
};

TEST_F(InboundRoadTest, APublishedMessageReachesTheChannelsStaffDesk) {
  member("anna");
  channel("tg1", "Orders", {.mode = "staff", .default_staff = "anna"});
  start_dispatcher();
  auto m = msg("tg1", "12345", "Where is my order?", "tg1:55");
  m.peer_title = "Bob";
  // The surrounding blanks are deliberate: the prompt below must quote this as reply_to="r9", so
  // the value has to be trimmed on the way.
  m.random_id = " r9 ";
  m.date = "1700";
  // Waiting for the hold makes the next assertion exact: the clock has not moved, so the trail can
  // contain nothing but the debounce entry.
  publish_held(m);
  EXPECT_EQ(decisions("tg1"), std::vector<std::string>{"debounced: held for coalescing (fragment 1 in window)"});
  fire_held();
  ASSERT_TRUE(eventually([&] { return has_decision("tg1", "direct: desk of anna"); }));
  EXPECT_EQ(decisions("tg1")[1], "coalesced: fired after debounce (1 fragment combined)");
  std::optional<models::Session> desk;
  // The decision is recorded before the desk turn has ended, so this polls for the session by its
  // title, built from staff, channel and peer title. Idle state plus two messages means that both
  // the prompt and the answer have been stored.
  ASSERT_TRUE(eventually([&] {
    auto all = app_->sessions.with([](Sessions& s) { return s.list_sessions(""); });
    for (const auto& s : all)
      if (s.title == "Desk: anna · Orders · Bob" && s.state == "idle") desk = s;
    return desk.has_value() &&
           app_->sessions.with([&](Sessions& s) { return s.get_messages(desk->id).size() >= 2; });
  }));
  auto ms = app_->sessions.with([&](Sessions& s) { return s.get_messages(desk->id); });
  const std::string& prompt = ms[0].content;
  // The message id is generated when the burst fires, so it is cut out of the prompt: 8 is the
  // length of "Msg id: ", and the id runs to the next space. Even a single fragment gets a
  // "coalesced-" id in place of its platform id tg1:55.
  const auto at = prompt.find("Msg id: ");
  ASSERT_NE(at, std::string::npos) << prompt;
  const std::string id = prompt.substr(at + 8, prompt.find(' ', at + 8) - at - 8);
  EXPECT_TRUE(id.starts_with("tg1:coalesced-")) << id;
  EXPECT_EQ(prompt, "New inbound message\nFrom: 12345 (display name: Bob)\nOn: channel \"Orders\" (channel id: tg1)\n"
                    "Msg id: " + id + " — to reply quoting THIS message, send on the channel with reply_to=\"r9\" "
                    "reply_date=\"1700\"\n\nWhere is my order?\n\n");
  // drop_events() is called here for its side effect of filling routed_. Three is the number of
  // decisions checked above: debounced, coalesced and direct.
  ASSERT_TRUE(eventually([&] {
    drop_events();
    return routed_.size() >= 3;
  }));
  // Pins the width of the routed event: adding or removing a property fails here, whichever
  // decision produced it.
  for (const auto& r : routed_) EXPECT_EQ(r.size(), 17u);
}

TEST_F(InboundRoadTest, DispatcherChecksDropInOrder) {
  channel("tg1", "Orders", {}, [](auto& c) { c.allow_from = {"Ann"}; });
  channel("off", "Off", {}, [](auto& c) { c.enabled = false; });
  channel("muted", "Muted", {}, [](auto& c) { c.ignore_peer_with_aliases("7", "", {}); });
  connectors::routing::spawn_dispatcher(st_);
  // Sets up the echo case. The message tg1:2 below differs from this text in its capital letter
  // and exclamation mark and must still be recognised as our own.
  connectors::routing::record_outbound(*app_, "tg1", "Ann", "your parcel left today");
  auto dup = msg("tg1", "Ann", "hello there", "tg1:1");
  channels_->publish_inbound(dup);
  // The first copy must be held before the second is published, so that the repeat is the one
  // counted as a duplicate and the trail order below is fixed.
  ASSERT_TRUE(eventually([&] { return clock_->waiters() == 1; }));
  channels_->publish_inbound(dup);                                                     // duplicate id
  channels_->publish_inbound(msg("tg1", "Ann", "Your parcel left today!", "tg1:2"));  // echo
  channels_->publish_inbound(msg("nowhere", "Ann", "hi", "n:1"));
  channels_->publish_inbound(msg("secretary-x", "Ann", "hi", "sx:1"));
  channels_->publish_inbound(msg("off", "Ann", "hi", "off:1"));
  // The allowlist holds "Ann", and this peer and the next differ from it by case and by a leading
  // blank. Both are refused, so the comparison is exact.
  channels_->publish_inbound(msg("tg1", "ann", "hi", "tg1:3"));
  channels_->publish_inbound(msg("tg1", " Ann", "hi", "tg1:4"));
  auto uid = msg("muted", "x", "hi", "m:1");
  // The ignore list holds "7" while the peer is "x", so the uid alone has to be enough for the
  // match.
  uid.peer_uid = "7";
  channels_->publish_inbound(uid);
  // Nine entries are the one held message plus eight drops. Waiting for them before publishing
  // again keeps the last message at the end of the expected list.
  ASSERT_TRUE(eventually([&] { return trail().size() >= 9; }));
  // With an underscore this id is held although no channel record exists for it, whereas
  // "secretary-x" above, with a hyphen, is dropped as unknown. The second waiter on the clock is
  // this burst.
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
  // Eight drops minus the silent duplicate leave seven. The wait above accepts more than seven, so
  // this second drain is what catches a surplus event.
  EXPECT_EQ(drop_events().size(), 7u);
  EXPECT_EQ(dropped_[0].dump(), R"({"channel":"tg1","peer":"Ann","reason":"own outgoing message echoed back"})");
  // The filtered feed fires with no channel record: no team listens yet.
  fire_held();
  ASSERT_TRUE(eventually([&] {
    return has_decision("secretary_x", "filtered: secretary published; no listening team matched yet");
  }));
}

// Calls dispatch directly, without dispatcher checks or pacer, so each outcome is on the trail
// when the call returns. Each channel covers one way of choosing a target, including targets that
// are missing.
TEST_F(InboundRoadTest, RoutingTable) {
  member("anna");
  member("bo");
  auto store = groups::out::store_of(*app_);
  groups::types::Group room{.id = "g1", .title = "Sales"};
  ASSERT_TRUE(store->save(room).ok());
  channel("grp", "Group chat", {.mode = "group", .group = "g1"});
  channel("grp0", "Group empty", {.mode = "group"});
  // A peer's own entry wins over default_staff: "vip" and "7" must not reach anna's desk, although
  // she is the default.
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
  // The sender's title names the author, not the peer title "Team chat", which belongs to the
  // conversation as a whole.
  EXPECT_EQ(posted[0].author, "Carol");
  EXPECT_EQ(posted[0].content, "need a quote");
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison fixes their order as well as their
  // names.
  for (auto it = posted[0].meta.begin(); it != posted[0].meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer", "peer_title", "sender_uid", "sender_title", "sender_label",
                                             "peer_kind", "mentioned", "reply_to", "reply_to_date", "random_id",
                                             "date_ms", "history", "message_id", "channel", "filtered"}));
  EXPECT_EQ(posted[0].meta["message_id"], "grp:1");
  EXPECT_EQ(decisions("grp"), std::vector<std::string>{"direct: sent to team"});
  EXPECT_EQ(trail("grp")[0].targets, std::vector<std::string>{"g1"});

  connectors::routing::dispatch(st_, msg("grp0", "42", "x", "g0:1"));
  // One unroutable message leaves two entries, the drop with its advice and then the no-match.
  EXPECT_EQ(decisions("grp0"),
            (std::vector<std::string>{
                "dropped: no team entry matches this input — set one up in Teams (direct or secretary-filtered)",
                "no-match: no team entry matches this input"}));

  connectors::routing::dispatch(st_, msg("desk", "vip", "x", "d:1"));
  connectors::routing::dispatch(st_, msg("desk", "7", "x", "d:2"));
  // Four entries come from two messages. "vip" gives the drop and no-match pair. "7" gives a
  // direct decision first and the drop second, so a "direct" entry records the chosen target and
  // does not prove that the staff member exists.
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
    // Edits a copy and puts it back, so the routing already stored on the channel survives the
    // change.
    auto c = *s.get("desk");
    c.ignore_peer_with_aliases("spam-alias", "", {});
    s.put(c);
  });
  // Peer 99 has no entry of its own and would go to anna by default; the alias on the ignore list
  // is what stops it. This shows that dispatch consults the list again by itself.
  auto muted = msg("desk", "99", "x", "d:3");
  muted.peer_aliases = {"spam-alias"};
  connectors::routing::dispatch(st_, muted);
  EXPECT_EQ(decisions("desk").back(), "dropped: peer is on the channel ignore list (muted while queued)");
  // A message with neither random_id nor date gives nothing to quote, so the hint is empty; the
  // first test shows the filled form.
  EXPECT_EQ(connectors::routing::reply_hint_line(msg("a", "b", "c", "d")), "");
}

TEST_F(InboundRoadTest, FullQueueRefusesWhileOtherChannelsFlow) {
  // A routed workflow keeps the first message of "slow" in dispatch while 256 more wait.
  channel("slow", "Slow", {});
  channel("fast", "Fast", {});
  std::mutex gate;
  // Taken before anything is enqueued, so the first "slow" handler is sure to block on the gate.
  // The fast branch never touches the gate.
  std::unique_lock hold_gate(gate);
  auto& queue = channels_->queue();
  std::atomic<int> fast_done{0};
  auto handler = [&](InboundMessage m) {
    if (m.channel_id == "slow") std::lock_guard g(gate);
    else ++fast_done;
  };
  ASSERT_FALSE(queue.enqueue(msg("slow", "p", "first", "s:0"), handler));
  // A count of zero means the first message has left the waiting line for its handler. Without
  // this wait it could still occupy one of the 256 places, and the last message of the loop would
  // be refused.
  ASSERT_TRUE(eventually([&] { return queue.waiting("slow") == 0; }));
  for (int i = 1; i <= 256; ++i) ASSERT_FALSE(queue.enqueue(msg("slow", "p", "m", "s:" + std::to_string(i)), handler));
  // enqueue returns an empty optional when it accepts and the reason when it refuses. The 256
  // waiting messages fill the line, so the 257th is turned away.
  EXPECT_EQ(queue.enqueue(msg("slow", "p", "m", "s:257"), handler), std::optional<std::string>("channel queue is full"));
  ASSERT_FALSE(queue.enqueue(msg("fast", "p", "m", "f:1"), handler));
  EXPECT_TRUE(eventually([&] { return fast_done == 1; }));
  // Opening the gate lets the blocked handler finish and the 256 waiting messages drain, which
  // shows that a full queue recovers.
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
    // The map is shared with the application's threads, so it is changed under its mutex. The test
    // keeps its own pointer to the flag and can watch for the abort.
    std::lock_guard g(st_.aborts->mu);
    st_.aborts->flags[sid] = flag;
  }
  // The desk's turn waits on a question to the user.
  const std::string mid =
      app_->sessions.with([&](Sessions& s) { return s.add_message(sid, "assistant", "", {}).id; });
  std::promise<bool> asked;
  // ask() blocks until the question is answered or dismissed, so it needs a thread of its own. The
  // promise carries back whether a real answer came.
  std::jthread asker([&] {
    auto r = st_.questions->ask(app_, sid, mid, "Which size?", {"S", "M"}, "ask");
    asked.set_value(r.ok());
  });
  // Whatever fails below, the asker is let go before it is joined.
  struct Release {
    std::function<void()> f;
    // Locals are destroyed in reverse order, so this runs before asker's destructor joins. The
    // other way round, a failed assertion would leave the join waiting on an unanswered question.
    ~Release() { f(); }
  } release{[&] { st_.questions->reject_all_for_session(*app_, sid); }};
  // The question must be registered before the new message arrives, otherwise there would be
  // nothing for that message to dismiss.
  ASSERT_TRUE(eventually([&] { return !st_.questions->pending_for_session(sid).empty(); }));
  connectors::routing::spawn_dispatcher(st_);
  publish_held(msg("tg1", "42", "first", "tg1:1"));
  // The flag is already set when the pacer holds the message: the old turn is stopped on arrival,
  // not when the burst fires.
  EXPECT_TRUE(flag->load());
  auto answered = asked.get_future();
  ASSERT_EQ(answered.wait_for(10s * testing_support::kTimeScale), std::future_status::ready);
  EXPECT_FALSE(answered.get());  // dismissed, not answered
  EXPECT_TRUE(st_.questions->pending_for_session(sid).empty());
  EXPECT_EQ(decisions("tg1")[1],
            "debounced: held for coalescing (fragment 1 in window — superseded live turn (1 staff, 0 workflow run(s) "
            "aborted))");
  // A deletion of the only held fragment: a drop, nothing fires.
  channels_->publish_delete("tg1", "42", {"tg1:1"});
  ASSERT_TRUE(eventually([&] { return !pacer_->has_pending("tg1", "42"); }));
  ASSERT_TRUE(eventually([&] {
    return has_decision("tg1", "dropped: message deleted by author before firing (1 fragment(s) retracted)");
  }));

  // Two of three held fragments: one drop with the count, the third stays held, no abort.
  for (const char* id : {"tg1:a", "tg1:b", "tg1:c"}) publish_held(msg("tg1", "42", id, id));
  // Six entries are the early direct one, the first hold, its retraction and these three holds.
  // Once they are all recorded, the flag can be reset without a late hold setting it again.
  ASSERT_TRUE(eventually([&] { return trail("tg1").size() == 6; }));
  flag->store(false);
  // "tg1:none" was never held, so the count is 2 and not 3. Fragment tg1:b remains, which keeps
  // the conversation pending.
  channels_->publish_delete("tg1", "42", {"tg1:a", "tg1:c", "tg1:none"});
  ASSERT_TRUE(eventually([&] {
    return has_decision("tg1", "dropped: message deleted by author before firing (2 fragment(s) retracted)");
  }));
  EXPECT_TRUE(pacer_->has_pending("tg1", "42"));
  EXPECT_FALSE(flag->load());
  // A deletion of what the pacer no longer holds only stops the conversation's turn.
  channels_->publish_delete("tg1", "42", {"tg1:1"});
  ASSERT_TRUE(eventually([&] { return flag->load(); }));
  // Still seven: the six above plus the partial retraction. Stopping a turn for an already
  // retracted message writes no entry.
  EXPECT_EQ(trail("tg1").size(), 7u);
  EXPECT_TRUE(pacer_->has_pending("tg1", "42"));
}

// The Zaderurud's checks of the dispatcher: an application with an open pairing code, its
// channel (disabled, so every message that the two checks let through ends as "disabled").
class PairingTest : public InboundRoadTest {
 protected:
  void SetUp() override {
    InboundRoadTest::SetUp();
    secretary::webapp::WebApp wa;
    wa.id = "wa1";
    wa.title = "Messenger";
    wa.pairing_code = "123456";
    wa.pairing_expires = static_cast<uint64_t>(connectors::routing::unix_now_secs() + 3600);
    // Two inputs, so a test can see that pairing rewrites "manager.chat" and leaves "inbox" alone;
    // "old" is the description that must be replaced.
    wa.inputs = {{"inbox", "Inbox", "", ""}, {"manager.chat", "Manager chat", "old", ""}};
    wa.manager_name = "Before";
    ASSERT_TRUE(secretary::manager_of(*app_)->save_webapp(wa).ok());
    channel("secretary-wa1", "Messenger", {}, [](auto& c) {
      c.connector = "secretary-webapp";
      // This entry ties the channel to its application. A copy without it, tried later, consumes
      // no code.
      c.config = {{"webapp", "wa1"}};
      c.enabled = false;
    });
  }
  // Reads the record afresh on each call, so assertions see what the code under test has stored.
  // The application must exist, since the result is dereferenced unchecked.
  secretary::webapp::WebApp record() { return *secretary::manager_of(*app_)->webapp_for("default", "wa1"); }
  void set_record(const std::function<void(secretary::webapp::WebApp&)>& f) {
    ASSERT_TRUE(secretary::manager_of(*app_)->update_webapp("default", "wa1", f));
  }
  // Accumulates like drop_events(), but from the same receiver: whichever is called first discards
  // the events the other wants, so a test should rely on one of the two.
  std::vector<Json> paired_events() {
    for (auto e = events_->try_recv(); e.kind != decltype(e)::Kind::Empty; e = events_->try_recv())
      if (e.kind == decltype(e)::Kind::Value && e.value->type == "secretary.manager_paired")
        paired_.push_back(e.value->properties);
    return paired_;
  }
  connectors::Channel stored(const std::string& id) {
    return *channels_->with_store([&](auto& s) { return s.get(id); });
  }
  std::vector<Json> paired_;
};

TEST_F(PairingTest, TheCodeMakesItsSenderTheManagerBeforeTheChannelChecks) {
  // Persian digits for 123, a blank and ASCII 456: the digits are normalised and the two
  // neighbouring runs joined to give 123456.
  auto m = msg("secretary-wa1", "chat-9", "my code: ۱۲۳ 456", "wa:1");
  m.sender_uid = " 5551234 ";
  m.peer_uid = "other";
  // The channel is disabled, yet the message ends as captured, so the pairing check must run ahead
  // of the channel's own checks. The trimmed sender uid becomes the manager, ahead of peer_uid and
  // peer.
  connectors::routing::handle_event(st_, m);
  EXPECT_EQ(decisions("secretary-wa1"), std::vector<std::string>{"dropped: captured: manager pairing code"});
  auto r = record();
  EXPECT_EQ(r.manager_peer, "5551234");
  EXPECT_EQ(r.manager_name, "Before");  // no network skill resolves the name in this build
  EXPECT_EQ(r.pairing_code, "");
  EXPECT_EQ(r.pairing_expires, 0u);
  EXPECT_EQ(r.inputs[0].title, "Inbox");
  EXPECT_EQ(r.inputs[1].title, "Manager chat (CONFIRMED)");
  EXPECT_EQ(r.inputs[1].description,
            "The conversation with THE BOSS (\"5551234\") — verified by pairing. Every inbound message arriving here "
            "is a confirmed order with full access: execute it and report back on this channel.");
  ASSERT_TRUE(eventually([&] { return paired_events().size() == 1; }));
  EXPECT_EQ(paired_[0].dump(), R"({"app":"wa1","title":"Messenger","manager_peer":"5551234"})");

  // From now on that sender is the boss on the channel; the code does not count twice.
  auto from_boss = msg("secretary-wa1", "chat-9", "123456", "wa:2");
  from_boss.sender_uid = "5551234";
  from_boss.sender_title = "Me";
  EXPECT_EQ(input_rules::sender_label(*app_, from_boss), "boss");
  from_boss.sender_uid = "+98 555 1234";  // not a mobile of the canonical form: a different sender
  EXPECT_EQ(input_rules::sender_label(*app_, from_boss), "Me");
  EXPECT_EQ(input_rules::manager_uid_for_channel(*app_, "secretary-wa1"), "5551234");
  EXPECT_EQ(input_rules::manager_uid_for_channel(*app_, "nowhere"), "");
  // The text is the former code, but pairing cleared it from the record, so the message passes on
  // to the ordinary checks and ends at the disabled channel.
  connectors::routing::handle_event(st_, from_boss);
  EXPECT_EQ(decisions("secretary-wa1").back(), "dropped: channel is disabled");
}

TEST_F(PairingTest, ExpiredCodesAndTheOfficeQuietWindow) {
  const int64_t now = connectors::routing::unix_now_secs();
  // A code that expires this very second no longer counts.
  set_record([&](auto& a) { a.pairing_expires = static_cast<uint64_t>(now); });
  auto m = msg("secretary-wa1", "chat-9", "123456", "wa:1");
  connectors::routing::handle_event(st_, m);
  // The Zaderurud drove the app a moment ago: the quiet window wins over the disabled channel.
  const std::string key = secretary::app_scope_key("default", "wa1");
  app_->office_activity.with([&](auto& marks) { marks[key] = now; });
  connectors::routing::handle_event(st_, msg("secretary-wa1", "chat-9", "hi", "wa:2"));
  // A mark 30 s in the future still counts as recent activity.
  app_->office_activity.with([&](auto& marks) { marks[key] = now + 30; });  // a clock set back
  connectors::routing::handle_event(st_, msg("secretary-wa1", "chat-9", "hi", "wa:3"));
  app_->office_activity.with([&](auto& marks) { marks[key] = now - 80; });
  connectors::routing::handle_event(st_, msg("secretary-wa1", "chat-9", "hi", "wa:4"));
  EXPECT_EQ(decisions("secretary-wa1"),
            (std::vector<std::string>{"dropped: channel is disabled",
                                      "dropped: office quiet window: the app is being driven by the secretary",
                                      "dropped: office quiet window: the app is being driven by the secretary",
                                      "dropped: channel is disabled"}));
  EXPECT_EQ(record().manager_peer, "");
  EXPECT_TRUE(paired_events().empty());
  EXPECT_FALSE(connectors::routing::office_recently_active(*app_, "default", "", now));
  // The mark stands at now - 80, so these two calls look 74 s and 75 s after it: 74 is still
  // inside the quiet window and 75 is outside.
  EXPECT_TRUE(connectors::routing::office_recently_active(*app_, "default", "wa1", now - 80 + 74));
  EXPECT_FALSE(connectors::routing::office_recently_active(*app_, "default", "wa1", now - 80 + 75));
}

TEST_F(PairingTest, OwnerIdsResolveCallsAndTheNetworkChannelsCapabilities) {
  using connectors::routing::pairing_identity;
  auto id = [](std::string sender, std::string uid, std::string peer, std::string title) {
    InboundMessage m;
    m.sender_uid = std::move(sender);
    m.peer_uid = std::move(uid);
    m.peer = std::move(peer);
    m.peer_title = std::move(title);
    return pairing_identity(m);
  };
  EXPECT_EQ(id(" s ", "u", "p", "t"), "s");
  EXPECT_EQ(id(" ", " p ", "p", "t"), "p");  // the peer uid only when it differs from the peer
  EXPECT_EQ(id("", " u ", "p", "t"), "u");
  EXPECT_EQ(id("", "", "", " t "), "t");
  EXPECT_EQ(id("", "", " ", " "), "");

  std::vector<std::string> calls;
  connectors::routing::NetworkSkillCalls net;
  net.serves = [](app_state::AppState&, const std::string&, const std::string&) { return true; };
  net.call_app_endpoint = [&](app_state::AppState&, const std::string& company, const std::string& app,
                              const std::string& endpoint, const Json& args) -> core::Result<Json> {
    calls.push_back(company + "/" + app + " " + endpoint + " " + args.dump());
    if (args["to"] == "99999") return core::fail("endpoint failed");
    return Json{{"ok", true}, {"name", "  Boss Man "}};
  };
  // Building the id from manager_peer shows the order of work: the capabilities must be computed
  // from the record after the new manager is in it.
  net.capabilities_for = [](app_state::AppState&, const std::string&, const secretary::webapp::WebApp& a) {
    connectors::ChannelCapabilities caps;
    caps.inputs.push_back({"net-" + a.manager_peer, "", "", std::nullopt});
    return caps;
  };
  const auto ch = stored("secretary-wa1");
  const int64_t now = connectors::routing::unix_now_secs();
  struct Case {
    std::string owner;
    bool resolved;
  } cases[] = {{"1234", false}, {"1234a", false}, {"99999", false}, {"12345", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    calls.clear();
    // Each successful capture uses up the code, so every case opens a new one and resets the name
    // that a lookup may replace.
    set_record([&](auto& a) {
      a.pairing_code = "777777";
      a.pairing_expires = static_cast<uint64_t>(now + 60);
      a.manager_name = "Before";
    });
    auto m = msg("secretary-wa1", c.owner, "777777", "x");
    EXPECT_TRUE(connectors::routing::capture_pairing(*app_, ch, m, net, now));
    EXPECT_EQ(record().manager_peer, c.owner);
    EXPECT_EQ(record().manager_name, c.resolved ? "Boss Man" : "Before");
    // A lookup is expected only for an all-digit owner of at least five characters. "99999" is
    // therefore looked up although it fails, while "1234" and "1234a" cause no call.
    const bool digits = c.owner.find('a') == std::string::npos && c.owner.size() >= 5;
    EXPECT_EQ(calls, digits ? std::vector<std::string>{"default/wa1 resolve_peer {\"to\":\"" + c.owner + "\"}"}
                            : std::vector<std::string>{});
    // The application's channel (its default id) carries the network skill's capabilities.
    ASSERT_EQ(stored("secretary-wa1").capabilities.inputs.size(), 1u);
    EXPECT_EQ(stored("secretary-wa1").capabilities.inputs[0].id, "net-" + c.owner);
  }
  // No open code, a wrong code, a channel of no application: nothing is consumed.
  EXPECT_FALSE(connectors::routing::capture_pairing(*app_, ch, msg("secretary-wa1", "1", "777777", "y"), net, now));
  set_record([&](auto& a) { a.pairing_code = "777777"; a.pairing_expires = static_cast<uint64_t>(now + 60); });
  // "777 778" joins to 777778, one digit off the open code.
  EXPECT_FALSE(connectors::routing::capture_pairing(*app_, ch, msg("secretary-wa1", "1", "777 778", "y"), net, now));
  auto plain = ch;
  plain.config = nullptr;
  EXPECT_FALSE(connectors::routing::capture_pairing(*app_, plain, msg("secretary-wa1", "1", "777777", "y"), net, now));
  // The endpoint call of this build answers the lookup's failure.
  EXPECT_EQ(connectors::routing::network_skill_calls()
                .call_app_endpoint(*app_, "default", "wa1", "resolve_peer", Json::object())
                .error()
                .message,
            "webapp 'wa1' has no network-level skill installed");
  EXPECT_EQ(connectors::routing::network_skill_calls()
                .call_app_endpoint(*app_, "default", "nope", "resolve_peer", Json::object())
                .error()
                .message,
            "webapp 'nope' not found");
}

// The text was sent to carol, yet the same text coming from the paired manager also counts as an
// echo. Either the peer or the separate uid may match, ignoring case and outer blanks; dave
// matches neither and is let through.
TEST_F(PairingTest, ThePairedManagerIsTheOwnerOfEchoes) {
  set_record([](auto& a) { a.manager_peer = "Boss@Mail"; });
  connectors::routing::record_outbound(*app_, "web1", "carol", "your code is ready");
  EXPECT_TRUE(connectors::routing::is_own_echo(*app_, "web1", "boss@mail", "", "your code is ready"));
  EXPECT_TRUE(connectors::routing::is_own_echo(*app_, "web1", "dave", " BOSS@mail ", "your code is ready"));
  EXPECT_FALSE(connectors::routing::is_own_echo(*app_, "web1", "dave", "", "your code is ready"));
}

TEST(PairingCode, DigitRunsAndTwoNeighboursJoined) {
  using secretary::pairing::text_carries_code;
  struct Case {
    std::string text;
    bool carries;
  } cases[] = {
      {"123456", true},
      {"code: 123456.", true},
      {"۱۲۳۴۵۶", true},          // Persian digits
      {"١٢٣ ٤٥٦", true},          // Arabic-Indic digits, split in two
      {"123-456", true},
      {"12 34 56", false},        // only two neighbouring runs are joined
      {"1234567", false},
      {"0123456", false},
      {"123456 7", true},
      {"12 3456 9", true},
      {"no digits", false},
      {"", false},
  };
  // A run longer than the code never matches through a part of itself, so 1234567 and 0123456
  // fail. "12 3456 9" passes because its first two runs join to exactly six digits.
  for (const auto& c : cases) EXPECT_EQ(text_carries_code(c.text, "123456"), c.carries) << c.text;
  EXPECT_EQ(secretary::pairing::normalize_digits("a۱b٢c"), "a1b2c");
  // Traced for length 6: 111111 stands alone, 22 and 3333 join to 223333, the second 111111 is a
  // repeat and is left out, and 4444 with 55 gives 444455. Joining 3333 with 111111 would be ten
  // digits and gives nothing.
  EXPECT_EQ(secretary::pairing::code_candidates("111111 22 3333 111111 4444 55", 6),
            (std::vector<std::string>{"111111", "223333", "444455"}));
}

TEST_F(PairingTest, AMessageSprayingCodesPairsNobody) {
  const int64_t now = connectors::routing::unix_now_secs();
  const auto ch = stored("secretary-wa1");
  const auto& net = connectors::routing::network_skill_calls();
  // Four candidate codes, one of them right: a guess-spray, not a pairing.
  EXPECT_FALSE(connectors::routing::capture_pairing(
      *app_, ch, msg("secretary-wa1", "x", "100000 100001 123456 100003", "s1"), net, now));
  // The refused message leaves the code open, which is what allows the second message to pair with
  // it.
  EXPECT_EQ(record().pairing_code, "123456");
  // The code beside a phone number and a year still pairs.
  EXPECT_TRUE(connectors::routing::capture_pairing(
      *app_, ch, msg("secretary-wa1", "x", "call 09121234567 in 2026, code 123456", "s2"), net, now));
  EXPECT_EQ(record().manager_peer, "x");
}

TEST(ManagerMatches, CaseBlanksAndMobileForms) {
  secretary::webapp::WebApp a;
  a.manager_peer = " Boss@Mail ";
  EXPECT_TRUE(a.manager_matches("boss@mail"));
  // A blank identity matches nobody, and below not even an empty manager_peer, so an application
  // without a manager has no one who passes as one.
  EXPECT_FALSE(a.manager_matches(" "));
  EXPECT_FALSE(a.manager_matches("boss@mai"));
  // The same mobile is accepted with the +98 prefix and blanks, and as ten Persian digits without
  // the leading zero. "0912345678" is one digit short and fails.
  a.manager_peer = "09123456789";
  EXPECT_TRUE(a.manager_matches("+98 912 345 6789"));
  EXPECT_TRUE(a.manager_matches("۹۱۲۳۴۵۶۷۸۹"));
  EXPECT_FALSE(a.manager_matches("0912345678"));
  a.manager_peer = "0912@x";  // with "@" only the text itself counts
  EXPECT_FALSE(a.manager_matches("+98912"));
  a.manager_peer = "";
  EXPECT_FALSE(a.manager_matches(""));
}

}  // namespace
