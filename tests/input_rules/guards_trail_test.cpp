// The echo and duplicate guards over their real files, the decision trail and its event, and
// the groups-on-duty block of the secretary's prompts.
#include <gtest/gtest.h>

#include <thread>

#include "api/chat/chat.hpp"
#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "connectors/routing/guards.hpp"
#include "connectors/routing/routing.hpp"
#include "groups/out.hpp"
#include "groups/types.hpp"
#include "connectors/manager.hpp"
#include "input_rules/entries.hpp"
#include "input_rules/lookups.hpp"
#include "workflows/store.hpp"
#include "input_rules/trail.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "tools/group_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace routing = connectors::routing;
using core::json::Json;

// A fixed time in seconds, passed to the functions ending in _at, so the age limits can be tested
// to the exact second without waiting.
constexpr uint64_t kNow = 1'800'000'000;

class GuardsTest : public testing_support::DataDirTest {};

TEST_F(GuardsTest, EchoTextComparisonTable) {
  // Both texts are compared after normalising: case, spaces and punctuation go, and Persian digits
  // become ASCII ones. "ok" is too short to be recorded, while 4 bytes are enough. A longer
  // inbound text still counts when the sent one makes up most of it: "seeyouat5" is 9 of the 11
  // bytes of "seeyouat5pm", but 9 of 20 is too little.
  struct Case {
    std::string sent, inbound;
    bool echo;
  } cases[] = {
      {"Hello, World!", "hello world", true},
      {"۱۲۳۴", "1234", true},
      {"ok", "ok", false},
      {"see you at 5", "see you at 5 pm", true},
      {"see you at 5", "see you at 5 tomorrow, yes", false},  // 9 of 20 bytes
      {"سل", "سل", true},                                  // 4 bytes: recorded
  };
  EXPECT_EQ(routing::normalize_echo_text("Hello, World!"), "helloworld");
  EXPECT_EQ(routing::normalize_echo_text("see you at 5 tomorrow, yes").size(), 20u);
  for (const auto& c : cases) {
    // Clears what the row before recorded; otherwise "see you at 5" from one row could answer for
    // the next.
    fs::remove_all(dir() / "data");
    routing::record_outbound_at(dir(), "web1", "Bob", c.sent, kNow);
    EXPECT_EQ(routing::is_own_echo_at(dir(), false, "web1", "Bob", "", c.inbound, kNow + 10), c.echo)
        << c.sent << " / " << c.inbound;
  }
}

TEST_F(GuardsTest, EchoPeersChannelsAgeAndOwner) {
  routing::record_outbound_at(dir(), "web1", " Sales Desk ", "the parcel left today", kNow);
  routing::record_outbound_at(dir(), "web1", "09121234567", "your code is ready", kNow);
  // The time defaults to five seconds after the records, well inside the age limit, so the first
  // checks depend on channel, peer and text alone.
  auto echo = [&](bool owner, const std::string& ch, const std::string& peer, const std::string& text,
                  uint64_t at = kNow + 5) { return routing::is_own_echo_at(dir(), owner, ch, peer, "", text, at); };
  // The peer was recorded as " Sales Desk "; trimmed, in lower case and by part of the name,
  // "sales" still finds it.
  EXPECT_TRUE(echo(false, "web1", "sales", "The parcel left today."));
  EXPECT_FALSE(echo(false, "web2", "sales", "the parcel left today"));
  // The local and the international spelling share the digits 9121234567, so they count as one
  // peer.
  EXPECT_TRUE(echo(false, "web1", "+989121234567", "your code is ready"));
  EXPECT_FALSE(echo(false, "web1", "carol", "your code is ready"));
  // With owner set the peer is not compared: carol matches a text that was sent to the phone
  // number.
  EXPECT_TRUE(echo(true, "web1", "carol", "your code is ready"));
  EXPECT_TRUE(echo(false, "web1", "sales", "the parcel left today", kNow + 1799));
  // Records live for 1800 seconds, and the limit itself is already too old.
  EXPECT_FALSE(echo(false, "web1", "sales", "the parcel left today", kNow + 1800));
  // One entry without its fourth key: the whole file counts as empty.
  testing_support::write_file(dir() / "data" / "outbound-echo.json",
                              R"([{"c":"web1","p":"sales desk","x":"theparcellefttoday","t":1},{"c":"web1"}])");
  EXPECT_TRUE(routing::load_echo(dir()).empty());
}

TEST_F(GuardsTest, RetractRemovesEveryCopyAndParallelRecordsKeepAll) {
  auto app = app_state::AppState::new_in_dir(dir());
  routing::record_outbound(*app, "web1", "Bob", "see you tomorrow");
  // The same text is recorded twice on purpose: both copies are stored, and one retract must
  // remove both. It is matched by normalised peer and text, so case and the "!" don't matter.
  routing::record_outbound(*app, "web1", "Bob", "see you tomorrow");
  routing::record_outbound(*app, "web1", "Bob", "another text");
  routing::retract_outbound(*app, "web1", " bob ", "See you tomorrow!");
  auto left = routing::load_echo(dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].x, "anothertext");

  // Starts again from no file, so the count below comes from the threads alone.
  fs::remove(dir() / "data" / "outbound-echo.json");
  // Each record adds to the same file. If two threads read it, added their entry and wrote it back
  // without taking turns, one entry would be lost and the count would fall below 32.
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] { routing::record_outbound(*app, "web1", "Bob", "message number " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(routing::load_echo(dir()).size(), 32u);
}

TEST_F(GuardsTest, DedupRepeatsExpiryCapAndBadFile) {
  const int64_t now = 1'800'000'000;
  EXPECT_TRUE(routing::dedup_ok_at(dir(), "tg:1", now));
  // A key is remembered for 21600 seconds, six hours. One second before that it is still a repeat;
  // at exactly six hours it is accepted and stored with the new time, so the call a second later
  // is refused again.
  EXPECT_FALSE(routing::dedup_ok_at(dir(), "tg:1", now + 21599));
  EXPECT_TRUE(routing::dedup_ok_at(dir(), "tg:1", now + 21600));
  EXPECT_FALSE(routing::dedup_ok_at(dir(), "tg:1", now + 21601));
  // A key that needs escaping is read back as written.
  EXPECT_TRUE(routing::dedup_ok_at(dir(), "tg:\"2\"\n\\", now + 21601));
  EXPECT_FALSE(routing::dedup_ok_at(dir(), "tg:\"2\"\n\\", now + 21602));

  // 2,000 young keys: a new one goes in and the earliest leaves.
  std::string text = "{";
  // The keys are one second apart, so k0 is the oldest. format_iso() takes nanoseconds, hence the
  // factor.
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"" +
            stores::format_iso((now + i) * 1'000'000'000LL) + "\"";
  testing_support::write_file(dir() / "data" / "dedup.json", text + "}");
  // At this time k0 is 3000 seconds old, far from the six-hour expiry, so it can leave only
  // because of the cap of 2,000.
  EXPECT_TRUE(routing::dedup_ok_at(dir(), "new", now + 3000));
  auto stored = core::json::parse(testing_support::read_file(dir() / "data" / "dedup.json")).value();
  EXPECT_EQ(stored.size(), 2000u);
  EXPECT_FALSE(stored.contains("k0"));
  EXPECT_TRUE(stored.contains("k1"));
  EXPECT_TRUE(stored.contains("new"));

  // The stored time is a number where a string is expected. The entry is not taken as a repeat:
  // the key passes as new and is written back in the proper form.
  testing_support::write_file(dir() / "data" / "dedup.json", R"({"a": 5})");
  EXPECT_TRUE(routing::dedup_ok_at(dir(), "a", now));
  stored = core::json::parse(testing_support::read_file(dir() / "data" / "dedup.json")).value();
  EXPECT_TRUE(stored["a"].is_string());
}

// Gives each test its own app state in the data folder and the decision trail that belongs to that
// state.
class TrailTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the app state is built in the folder it provides.
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    trail_ = input_rules::trail_of(*app_);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use trail_
    // without checking it.
    ASSERT_TRUE(trail_);
  }
  void TearDown() override {
    // Background work may still be using the app state and its folder, so it has to finish before
    // the base class tears down.
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    DataDirTest::TearDown();
  }
  static connectors::InboundMessage msg(const std::string& ch, const std::string& peer, const std::string& text) {
    connectors::InboundMessage m;
    m.channel_id = ch;
    m.peer = peer;
    m.text = text;
    return m;
  }
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<input_rules::DecisionTrail> trail_;
};

TEST_F(TrailTest, SixtyEntriesForAllChannelsNewestFirst) {
  // This entry is the oldest of 61. The 60 slots are shared by all channels, so a busy channel
  // pushes out the quiet one's only entry.
  trail_->record(*app_, msg("quiet", "p", "first"), "dropped", "x");
  for (int i = 0; i < 60; ++i) trail_->record(*app_, msg("busy", "p", std::to_string(i)), "debounced", "n");
  EXPECT_TRUE(trail_->recent("quiet", 200).empty());
  auto all = trail_->recent("", 200);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().text, "59");
  EXPECT_EQ(all.back().text, "0");
  EXPECT_EQ(trail_->recent("busy", 3).size(), 3u);
  EXPECT_TRUE(trail_->recent("none", 200).empty());

  std::string persian;
  // The letter takes two bytes in UTF-8, so 500 bytes go in and the 400 that are kept are 200
  // whole letters.
  for (int i = 0; i < 250; ++i) persian += "س";
  trail_->record(*app_, msg("busy", "p", persian), "debounced", "n");
  EXPECT_EQ(trail_->recent("busy", 1)[0].text.size(), 400u);
}

TEST_F(TrailTest, EventCarriesSeventeenKeysAndHistoryReadsBack) {
  // Subscribed before the record is made, so that the event is not missed.
  auto rx = app_->bus().subscribe_global();
  auto m = msg("tg1", "42", "hello");
  m.sender_uid = "7";
  m.sender_title = "Ann";
  trail_->record(*app_, m, "no-match", "no team entry matches this input");
  Json props;
  // Polls up to 500 times with 10 ms pauses, about five seconds before scaling. Other events on
  // the bus are skipped, and a timeout leaves props null, which the assertion after the loop
  // reports.
  for (int i = 0; i < 500 * testing_support::kTimeScale && props.is_null(); ++i) {
    auto e = rx.try_recv();
    if (e.kind == decltype(e)::Kind::Value && e.value->type == "input.message.routed") props = e.value->properties;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(props.is_object());
  // Fields the message never set are present too: targets is an array and mentioned is false, so a
  // reader of the event need not test for missing keys.
  EXPECT_EQ(props.size(), 17u);
  EXPECT_TRUE(props["targets"].is_array());
  EXPECT_EQ(props["mentioned"], false);
  EXPECT_EQ(props["sender_label"], "Ann");
  trail_->record(*app_, msg("tg1", "other", "x"), "debounced", "n");
  trail_->record(*app_, msg("tg1", "42", "second"), "debounced", "n");
  // The record for peer "other" on the same channel is left out. History runs oldest first, the
  // opposite of recent().
  auto h = input_rules::peer_history(*app_, "tg1", "42", 8);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["text"], "hello");
  EXPECT_EQ(h[0]["from"], "Ann");
  EXPECT_EQ(h[1]["decision"], "debounced");
  // A channel id that already starts with "secretary-" only has its dash changed, while another id
  // gets the "secretary_" prefix.
  EXPECT_EQ(input_rules::filtered_twin("secretary-shop"), "secretary_shop");
  EXPECT_EQ(input_rules::filtered_twin("tg1"), "secretary_tg1");
}

TEST_F(TrailTest, GroupsOnDutyBlockAndRefresh) {
  auto st = api::ApiState::make(app_);
  // The block for no groups at all. It is used again further down as the outdated block that a
  // refresh must replace.
  const std::string none = "Groups on duty (id · proposal · open tasks):\n- (none yet — until the boss creates a group "
                           "with a matching proposal, stay silent)\n";
  EXPECT_EQ(routing::groups_on_duty(st), none);
  auto store = groups::out::store_of(*app_);
  // Three groups for three outcomes: a proposal that gets trimmed, one of blanks that reads as not
  // written, and a disabled group that is left out of the block.
  groups::types::Group sales{.id = "sales", .title = "Sales"};
  sales.proposition = "  orders and quotes ";
  groups::types::Group idle{.id = "idle", .title = "Idle"};
  idle.proposition = "   ";
  groups::types::Group off{.id = "off", .title = "Off"};
  off.enabled = false;
  ASSERT_TRUE(store->save(sales).ok());
  ASSERT_TRUE(store->save(idle).ok());
  ASSERT_TRUE(store->save(off).ok());
  tools::OfficeTask t1, t2, t3;
  // One character over the limit of 80: it is cut to 77 and "..." brings it back to 80. A title of
  // exactly 80 stays whole, as the truncate_task() check shows.
  t1.title = std::string(81, 'a');
  t2.title = "Closed one";
  t2.status = "done";
  t3.title = "Open Upper";
  // The status is compared with its case, so "Open" is not listed as an open task.
  t3.status = "Open";
  ASSERT_TRUE(store->save_task("sales", t1).ok());
  ASSERT_TRUE(store->save_task("idle", t2).ok());
  ASSERT_TRUE(store->save_task("idle", t3).ok());
  const std::string block = routing::groups_on_duty(st);
  EXPECT_NE(block.find("- `sales` \"Sales\" — orders and quotes\n  open tasks: " + std::string(77, 'a') + "...\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("- `idle` \"Idle\" — (no proposal written)\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("open tasks: Closed"), std::string::npos);
  EXPECT_EQ(block.find("Open Upper"), std::string::npos);
  EXPECT_EQ(block.find("`off`"), std::string::npos);
  EXPECT_EQ(routing::truncate_task(std::string(80, 'b')), std::string(80, 'b'));

  // Refresh: an old block replaced, a missing one appended, other texts unchanged, and a
  // peer's text quoting the heading kept whole.
  const std::string head = "New inbound message\nFrom: 42\nOn: channel \"A\" (channel id: a)\n\nhi";
  // Trailing white space is cut first, so exactly one blank line stands between the message and
  // the block.
  EXPECT_EQ(routing::refresh_groups_on_duty(st, head + "  \n"), head + "\n\n" + block);
  EXPECT_EQ(routing::refresh_groups_on_duty(st, head + "\n\n" + none), head + "\n\n" + block);
  // The text does not begin as an inbound message, so even a real block inside it is left alone.
  EXPECT_EQ(routing::refresh_groups_on_duty(st, "What is up?\n\n" + none), "What is up?\n\n" + none);
  EXPECT_EQ(routing::refresh_groups_on_duty(st, ""), "");
  // The peer's paragraph starts with the same words but is not the full heading line. Cutting at
  // the first "Groups on duty" would lose the rest of the message.
  const std::string quoting = head + "\n\nGroups on duty are weird\n\nrest of my message";
  EXPECT_EQ(routing::refresh_groups_on_duty(st, quoting + "\n\n" + none), quoting + "\n\n" + block);
}

}  // namespace

namespace {

// Publishes small workflows as files and reports which of them an inbound payload starts.
class EntryWorkflowsTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
  }
  void TearDown() override {
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    DataDirTest::TearDown();
  }
  // Publishes a workflow whose one start node carries `extra`.
  void publish(const std::string& id, Json extra, bool system = false, const std::string& group = "",
               bool disabled = false) {
    // The workflow is written straight into the published folder of workspace "ws1", so nothing
    // has to be drafted or published through the store first. Publishing the same id again
    // overwrites its file.
    workflows::Workflow wf;
    wf.id = id;
    wf.name = "Flow " + id;
    wf.disabled = disabled;
    wf.meta.system = system;
    wf.meta.group = group;
    wf.meta.group_title = group.empty() ? "" : "Team " + group;
    workflows::Node n;
    n.id = "start";
    n.kind = "start.channel";
    n.extra = std::move(extra);
    wf.nodes.push_back(n);
    workflows::Published p{"v1", stores::now_iso(), wf};
    workflows::WorkflowStore store(dir());
    testing_support::write_file(store.published_dir("ws1") / (id + ".json"), p.to_pretty());
  }
  // Gives the ids of the workflows that fired, with "@" and the group id added for a team's
  // workflow, so one comparison covers both.
  std::vector<std::string> fired(Json payload, const std::string& ch = "tg1") {
    std::vector<std::string> out;
    for (const auto& f : input_rules::fire_entry_workflows(*app_, ch, "channel_message", std::move(payload), true, true))
      out.push_back(f.id + (f.group ? "@" + f.group->first : ""));
    return out;
  }
  std::shared_ptr<app_state::AppState> app_;
};

TEST_F(EntryWorkflowsTest, RefinementsAndMatching) {
  using input_rules::entry_refinement;
  EXPECT_EQ(entry_refinement("tg1/group: g7 ")->id, "g7");
  EXPECT_EQ(entry_refinement("tg1/group: g7 ")->kind, "group");
  // A refinement needs a known kind and an id that is not empty; otherwise there is none, and
  // "tg1/orders" counts as plain text after the channel.
  EXPECT_FALSE(entry_refinement("tg1/group:"));
  EXPECT_FALSE(entry_refinement("tg1"));
  EXPECT_EQ(entry_refinement("tg1/chat:42")->kind, "chat");
  EXPECT_FALSE(entry_refinement("tg1/orders"));

  // Of the workflows published here, "sub" alone fires for tg1: its unknown suffix is ignored.
  // "tg10" is another channel and not a longer match, an empty channel is not replaced by the
  // entry key beside it, and "off" is disabled.
  publish("sub", {{"channel", "tg1/orders"}});
  publish("longer", {{"channel", "tg10"}});
  publish("chat", {{"input", "tg2/chat:42"}});
  publish("empty", {{"channel", ""}, {"entry", "tg1"}});
  publish("mention", {{"channel", "tg3"}, {"mention_only", true}});
  publish("off", {{"channel", "tg1"}}, false, "", true);
  EXPECT_EQ(fired({{"peer", "9"}, {"text", "hi"}}), std::vector<std::string>{"sub"});
  // "chat:42" accepts the sender's id in a direct chat. In a group the same sender does not count,
  // since the chat is then the group itself; a peer of 42 matches directly.
  EXPECT_EQ(fired({{"peer", "9"}, {"sender_uid", "42"}}, "tg2"), std::vector<std::string>{"chat"});
  EXPECT_TRUE(fired({{"peer", "9"}, {"sender_uid", "42"}, {"peer_kind", "group"}}, "tg2").empty());
  EXPECT_EQ(fired({{"peer", "42"}}, "tg2"), std::vector<std::string>{"chat"});
  EXPECT_TRUE(fired({{"peer", "9"}}, "tg3").empty());
  EXPECT_EQ(fired({{"peer", "9"}, {"mentioned", true}}, "tg3"), std::vector<std::string>{"mention"});
  EXPECT_TRUE(fired({{"peer", "9"}}, "tg4").empty());

  // A team's listener fires alone; a user workflow on the same entry wins over it.
  publish("team", {{"channel", "tg4"}}, true, "g1");
  EXPECT_EQ(fired({{"peer", "9"}}, "tg4"), std::vector<std::string>{"team@g1"});
  // The team's workflow is still published and would match; it is held back because a user's own
  // workflow listens on the same channel.
  publish("mine", {{"channel", "tg4"}});
  EXPECT_EQ(fired({{"peer", "9"}}, "tg4"), std::vector<std::string>{"mine"});
}

TEST_F(EntryWorkflowsTest, RoutedToTheTeamAndTwinListenersNamed) {
  auto st = api::ApiState::make(app_);
  auto channels = connectors::manager::of(app_->services);
  connectors::Channel c;
  c.id = "tg5";
  c.title = "Five";
  c.routing.mode = "staff";
  // No such staff member is set up here, so the message can get through only by way of the team's
  // listener.
  c.routing.default_staff = "nobody-here";
  channels->with_store([&](auto& s) { s.put(c); });
  c.id = "tg6";
  channels->with_store([&](auto& s) { s.put(c); });
  publish("team", {{"channel", "tg5"}}, true, "g1");
  publish("twin", {{"channel", "secretary_tg6/group:x"}}, true, "g2");
  connectors::InboundMessage m;
  m.channel_id = "tg5";
  m.peer = "9";
  m.text = "hi";
  // The trail is read right after this call, so the decision must be recorded before dispatch()
  // returns.
  routing::dispatch(st, m);
  auto t = input_rules::trail_of(*app_)->recent("tg5", 10);
  ASSERT_EQ(t.size(), 1u);
  // Decision and note are joined so that a failure shows both at once.
  EXPECT_EQ(t[0].decision + ": " + t[0].note, "direct: sent to team");
  EXPECT_EQ(t[0].targets, std::vector<std::string>{"g1"});
  // The team subscribed to "secretary_tg6/group:x"; the refinement is ignored when looking for
  // listeners on the twin of tg6.
  EXPECT_EQ(input_rules::twin_listeners(*app_, "tg6"), std::vector<std::string>{"g2"});
  m.channel_id = "tg6";
  // The channel is stored again under the same id, now answered by the secretary. Teams on the
  // twin feed would get nothing unless a filter workflow published the message, and that is what
  // the trail has to point out.
  c.routing.default_staff = "secretary";
  channels->with_store([&](auto& s) { s.put(c); });
  routing::dispatch(st, m);
  t = input_rules::trail_of(*app_)->recent("tg6", 10);
  ASSERT_EQ(t.size(), 2u);
  // The newest entry comes first, so index 1 is the earlier of the two: the warning is recorded
  // before the other decision for the same message.
  EXPECT_EQ(t[1].note,
            "teams (g2) listen on the secretary-filtered feed but no filter workflow published this message — add a "
            "start.channel → act.agent flow to vet it, or subscribe the teams direct");
}

}  // namespace
