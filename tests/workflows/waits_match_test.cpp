/*
 * Follows runs that stop at a wait node until a message or a deadline moves them on. Parking a run
 * leaves a waiting record in the data folder; a message is matched against these records, and the
 * fitting runs resume with the reply values. Records past their deadline are left to the sweeper,
 * which resumes them along another route. The stored hops of a run show which way it went, and
 * most checks end there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/board_time.hpp"
#include "input_rules/entries.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workflows/engine/runtime/wait_match.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"
#include "workflows/waits.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace waits = workflows::waits;
using core::json::Json;

namespace {

// Fills in just what matching compares, and the record is never saved. An empty channel, peer or
// pattern sets no condition.
waits::WaitingRecord reply_record(const std::string& channel, const std::string& peer, const std::string& pattern) {
  waits::WaitingRecord r;
  r.run_id = "r1";
  r.wait_kind = "wait.reply";
  r.channel = channel;
  r.peer = peer;
  r.pattern = pattern;
  return r;
}

wf::Node node(const std::string& id, const std::string& kind, Json extra = Json::object()) {
  wf::Node n;
  n.id = id;
  n.kind = kind;
  n.extra = std::move(extra);
  return n;
}

// Owns an app state on a fresh data folder, with helpers to park a run, move its deadline and read
// its path back.
class WaitsMatchTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Needs dir(), so the base set-up has to come first.
    app_ = app_state::AppState::new_in_dir(dir());
  }
  void TearDown() override {
    // A resume task still ending holds the state; it goes before the folder does.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::kTimeScale);
    // A count above one means that somebody else still holds the state. The wait is bounded, so a
    // stuck task delays the tear-down but cannot hang it.
    while (app_.use_count() > 1 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app_.reset();
    DataDirTest::TearDown();
  }
  // A run parked at a wait node of `kind`, with "reply"/"timeout"/"done" each leading to a node.
  std::string park(const std::string& id, const std::string& kind, Json settings) {
    wf::Workflow w;
    w.id = id;
    // The name returns in the list of fired entries, as "Named asks (reply)".
    w.name = "Named " + id;
    // R, T and D exist to make the route visible: the last hop names the node that the reply,
    // timeout or done edge led to.
    w.nodes = {node("A", "start.on_demand"), node("W", kind, std::move(settings)), node("R", "route.parallel"),
               node("T", "route.parallel"), node("D", "route.parallel")};
    w.edges = {{"A", "W", "done"}, {"W", "R", "reply"}, {"W", "T", "timeout"}, {"W", "D", "done"}};
    // The call returns once the run is parked, so callers can look for its record straight away.
    auto run = wf::engine::run_workflow(*app_, "ws", w, "on_demand", Json::object(), 0);
    EXPECT_TRUE(run.ok());
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // above and gives an empty id.
    return run.ok() ? *run : "";
  }
  // Loads the record, changes its deadline and saves it back, which puts a run past its time
  // without waiting. A failed ASSERT leaves this helper but not the calling test.
  void set_deadline(const std::string& run_id, const std::string& deadline) {
    auto rec = waits::load(dir(), run_id);
    ASSERT_TRUE(rec);
    rec->deadline_iso = deadline;
    ASSERT_TRUE(waits::save(dir(), *rec).ok());
  }
  // Gives the path as "node:route". A wait node shows up twice, for example "W:wait" when the run
  // parks and "W:reply" when it resumes. A run that is not found gives an empty list.
  std::vector<std::string> hops(const std::string& workflow, const std::string& run_id) {
    std::vector<std::string> out;
    if (auto r = wf::WorkflowStore(dir()).get_run(workflow, run_id))
      for (const auto& h : r->hops) out.push_back(h.node + ":" + h.route);
    return out;
  }

  // Shared because the sweeper thread and resume tasks may hold it too; TearDown waits for those
  // to let go.
  std::shared_ptr<app_state::AppState> app_;
};

}  // namespace

TEST(WaitFitTest, Table) {
  struct Case {
    // A record for "tg1" takes messages from "tg1" and from "tg1/chat:42", but not from "tg10":
    // the name must end there or be followed by a slash. The reverse does not hold, so
    // "tg1/chat:42" refuses plain "tg1".
    const char* channel;
    const char* peer;
    // Found anywhere in the text and case-sensitive unless "(?i)" is given. A pattern that does
    // not compile, such as "(", fits nothing, while one of spaces fits even an empty text.
    // Matching goes by characters, not bytes: the four Persian letters take eight bytes in UTF-8
    // but satisfy "^.{4}$", and \w and \d cover Persian letters and digits. An escaped backslash
    // or a \Q...\E section keeps "\w" literal.
    const char* pattern;
    const char* msg_channel;
    const char* msg_peer;
    // The record's peer may equal the sender instead of the message peer: "u7" fits although the
    // message peer is "someone".
    const char* sender;
    const char* text;
    bool fits;
  } cases[] = {
      {"", "", "", "any", "", "", "", true},
      {"tg1", "", "", "tg1", "p", "", "x", true},
      {"tg1", "", "", "tg1/chat:42", "p", "", "x", true},
      {"tg1", "", "", "tg10", "p", "", "x", false},
      {"tg1/chat:42", "", "", "tg1/chat:42", "p", "", "x", true},
      {"tg1/chat:42", "", "", "tg1", "p", "", "x", false},
      {"", "u7", "", "c", "someone", "u7", "x", true},
      {"", "u7", "", "c", "someone", "u8", "x", false},
      {"", "", "yes|ok", "c", "p", "", "ok, go on", true},
      {"", "", "^ok$", "c", "p", "", "ok, go on", false},
      {"", "", "YES", "c", "p", "", "yes", false},
      {"", "", "(?i)YES", "c", "p", "", "yes", true},
      {"", "", "(", "c", "p", "", "(", false},
      {"", "", "^.{4}$", "c", "p", "", "سلام", true},
      {"", "", "^\\w+$", "c", "p", "", "سلام", true},
      {"", "", "^[\\w-]+$", "c", "p", "", "سلام-x", true},
      {"", "", "^\\W+$", "c", "p", "", "سلام", false},
      {"", "", "^\\d+$", "c", "p", "", "۴۲", true},
      {"", "", "\\\\w", "c", "p", "", "a\\w", true},
      {"", "", "\\Q\\w\\E", "c", "p", "", "\\w", true},
      {"", "", "   ", "c", "p", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waits::matches_message_full(reply_record(c.channel, c.peer, c.pattern), c.msg_channel, c.msg_peer,
                                          c.sender, c.text),
              c.fits)
        << c.channel << " " << c.peer << " " << c.pattern << " / " << c.msg_channel << " " << c.text;
  }
  auto delay = reply_record("", "", "");
  // With all conditions empty this record would fit any message; its kind alone rules it out.
  delay.wait_kind = "wait.delay";
  EXPECT_FALSE(waits::matches_message_full(delay, "c", "p", "u", "t"));
}

TEST(WaitFitTest, ReplyValuesCopyPeerTitleOnlyWhenPresent) {
  // A text that is not a string, here the number 5, becomes an empty string under both names.
  auto without = waits::reply_values("tg1", Json{{"peer", "p"}, {"text", 5}});
  EXPECT_FALSE(without.contains("peer_title"));
  EXPECT_FALSE(without.contains("reply_peer_title"));
  EXPECT_EQ(without["text"], "");
  EXPECT_EQ(without["reply_text"], "");
  EXPECT_EQ(without["channel"], "tg1");
  // A title that is present but null is copied as null, which keeps it distinct from a missing
  // one.
  auto with_null = waits::reply_values("tg1", Json{{"peer", "p"}, {"peer_title", nullptr}, {"sender_uid", 9}});
  ASSERT_TRUE(with_null.contains("peer_title"));
  EXPECT_TRUE(with_null["peer_title"].is_null());
  EXPECT_TRUE(with_null["reply_peer_title"].is_null());
  EXPECT_EQ(with_null["sender_uid"], 9);
  EXPECT_FALSE(with_null.contains("sender_label"));
}

TEST_F(WaitsMatchTest, ReplyResumesThroughInboundRoutingAndDelaysNever) {
  const std::string reply = park("asks", "wait.reply", {{"channel", "tg1"}, {"peer", "42"}, {"pattern", "(?i)yes"}});
  const std::string delay = park("sleeps", "wait.delay", {{"delay", "1h"}});
  // Channel and peer fit, but "no" fails the pattern.
  EXPECT_TRUE(waits::find_matches(dir(), "tg1", "42", "", "no").empty());
  auto matches = waits::find_matches(dir(), "tg1/chat:42", "42", "", "YES please");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].run_id, reply);

  auto fired = input_rules::fire_entry_workflows(*app_, "tg1", "channel_message",
                                                 Json{{"peer", "42"}, {"text", "yes"}, {"peer_title", nullptr}}, true, true);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].name, "Named asks (reply)");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::kTimeScale);
  // The resume runs in the background, so both the removal of the record and the final status are
  // awaited. The record is checked first, and the run is read only once the record is gone.
  while (waits::load(dir(), reply) || wf::WorkflowStore(dir()).get_run("asks", reply)->status != "success") {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(hops("asks", reply), (std::vector<std::string>{"A:done", "W:wait", "W:reply", "R:done"}));
  auto run = wf::WorkflowStore(dir()).get_run("asks", reply);
  // The reply text becomes the result of the wait node.
  EXPECT_EQ(run->context["W.result"], "yes");
  EXPECT_TRUE(run->context["reply_peer_title"].is_null());
  // The delay record is never taken by a message.
  EXPECT_TRUE(waits::find_matches(dir(), "any", "p", "u", "t").empty());
  EXPECT_TRUE(waits::load(dir(), delay));
}

TEST_F(WaitsMatchTest, PastDeadlineLeavesTheRecordToTheSweeper) {
  const std::string reply = park("asks", "wait.reply", {{"peer", ""}});
  const std::string delay = park("sleeps", "wait.delay", {{"delay", "1h"}});
  const std::string open = park("later", "wait.reply", {{"peer", ""}});
  // One second ago, given as nanoseconds since the epoch. The cast is needed because the system
  // clock's own tick may be coarser.
  const auto past = stores::format_iso(
      std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::system_clock::now() - std::chrono::seconds(1))
                                                               .time_since_epoch())
          .count());
  set_deadline(reply, past);
  set_deadline(delay, past);
  set_deadline(open, "not a time");
  // A message a second after the deadline fits only the record without a readable deadline.
  auto matches = waits::find_matches(dir(), "c", "p", "", "hi");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].run_id, open);
  // The reply and the delay are due; the unreadable deadline is not counted.
  EXPECT_EQ(waits::sweep_once(*app_, std::chrono::system_clock::now()), 2u);
  // An expired reply leaves by "timeout", whereas for a delay the end of the time is the normal
  // outcome and leads to "done".
  EXPECT_EQ(hops("asks", reply), (std::vector<std::string>{"A:done", "W:wait", "W:timeout", "T:done"}));
  EXPECT_EQ(hops("sleeps", delay), (std::vector<std::string>{"A:done", "W:wait", "W:done", "D:done"}));
  EXPECT_TRUE(waits::load(dir(), open));  // never due
  EXPECT_EQ(waits::sweep_once(*app_, std::chrono::system_clock::now()), 0u);
}

TEST_F(WaitsMatchTest, SweeperLoopRunsOnTheInjectedClock) {
  const std::string delay = park("sleeps", "wait.delay", {{"delay", "1h"}});
  auto manual = std::make_shared<core::ManualClock>();
  // Two clocks are in play: the manual one controls how long the loop sleeps, and the function
  // supplies the time that deadlines are compared with. It runs two hours ahead, so the one-hour
  // delay is already due.
  wf::scheduler::LoopClock clock{manual, [] { return std::chrono::system_clock::now() + std::chrono::hours(2); }};
  std::stop_source stop;
  std::thread sweeper([&] { waits::run_sweeper(app_, stop.get_token(), clock); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::kTimeScale);
  // The time limit ends the loop instead of an ASSERT, because returning with the thread unjoined
  // would terminate the program.
  while (waits::load(dir(), delay) && std::chrono::steady_clock::now() < limit) {
    // Advancing makes sense only while the sweeper is asleep on the clock; otherwise there is no
    // deadline to jump to.
    if (manual->waiters() > 0) manual->advance_to_next_deadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.request_stop();
  // The record disappears before the run has ended, so the hops are read after the join.
  sweeper.join();
  EXPECT_EQ(hops("sleeps", delay), (std::vector<std::string>{"A:done", "W:wait", "W:done", "D:done"}));
}

TEST_F(WaitsMatchTest, OneMessageResumesEveryFittingRecordWithTheSameValues) {
  const std::string a = park("first", "wait.reply", {{"peer", ""}});
  const std::string b = park("second", "wait.reply", {{"peer", ""}});
  auto records = waits::find_matches(dir(), "tg1", "42", "u1", "hello");
  ASSERT_EQ(records.size(), 2u);
  // The resumed runs are finished when this returns, which is why their status is read without
  // polling.
  waits::resume_for_records(*app_, "tg1", records, waits::reply_values("tg1", Json{{"peer", "42"}, {"text", "hello"}}));
  for (const auto& [wf_id, run_id] : {std::pair{"first", a}, std::pair{"second", b}}) {
    auto run = wf::WorkflowStore(dir()).get_run(wf_id, run_id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "success");
    EXPECT_EQ(run->context["W.result"], "hello");
    EXPECT_EQ(run->context["reply_channel"], "tg1");
  }
  // Resuming used up both records, so a second message would find nothing.
  EXPECT_TRUE(waits::list(dir()).empty());
}
