/*
 * Drives the polling of watched paths in three layers: FsWatchState::tick with hand-picked times,
 * node_matches by itself, and fire_events and run_watch_loop against an app state built in the
 * test's data directory. The tick tests pass the time in as a plain number and keep one state
 * across calls, so each expectation depends on the ticks before it. The firing tests put a watch
 * record into the shared store under its mutex and read the "fs.input" message from a bus
 * subscription, which has to exist before the events are fired.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "app_state/app_state.hpp"
#include "fs_inputs/loop/watch_loop.hpp"
#include "test_support.hpp"
#include "workflows/store.hpp"

namespace fs_inputs {
namespace {

namespace fs = std::filesystem;
namespace wf = workflows;
using core::json::Json;

void write(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Sets access and modification time to the same second, so a test can move a file's time without
// waiting. ASSERT_EQ returns only from this helper: a failed utime marks the test as failed, but
// the caller carries on.
void set_mtime(const fs::path& p, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// The state is a member of the fixture, so each test starts with a fresh one while the ticks
// inside a test share it.
struct TickTest : testing_support::DataDirTest {
  FsWatchState state;
  fs::path folder() const { return dir() / "in"; }
  // The resolver handed to tick returns the entry's path unchanged, so entries here need paths
  // that can be opened as they stand. `now` counts in the same seconds as interval_secs.
  std::vector<FsEvent> tick(const std::vector<FsInputEntry>& entries, uint64_t now) {
    return state.tick(entries, [](const FsInputEntry& e) { return e.path; }, now);
  }
  // Flattens events to "kind:path", so that one comparison covers their number, order, kind and
  // path relative to the watched folder.
  static std::vector<std::string> kinds(const std::vector<FsEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.kind + ":" + e.path);
    return out;
  }
};

TEST_F(TickTest, BaselineIntervalsAndWhatCounts) {
  write(folder() / "old.txt");
  set_mtime(folder() / "old.txt", 1000);
  FsInputEntry e{.id = "in", .path = folder().string(), .interval_secs = 30, .ignore = {{"*.tmp", ""}}};
  EXPECT_TRUE(tick({e}, 100).empty());  // the baseline
  write(folder() / "new.txt");
  write(folder() / "skip.tmp");
  write(folder() / "sub" / "deep.txt");
  fs::create_symlink(folder() / "old.txt", folder() / "link.txt");
  set_mtime(folder() / "old.txt", 900);  // backwards still counts
  EXPECT_TRUE(tick({e}, 129).empty());   // not due yet
  // The last poll was at 100 and the interval is 30, so 130 is the first second that is due. Of
  // the names added since, only new.txt is reported: skip.tmp matches an ignore pattern, sub is a
  // folder whose contents are not descended into, and link.txt is a symlink.
  EXPECT_EQ(kinds(tick({e}, 130)), (std::vector<std::string>{"new:new.txt", "modified:old.txt"}));
  // Interval 0 polls every pass; deletion is silent by default and the name leaves the
  // signature, so re-creating it is new again.
  e.interval_secs = 0;
  fs::remove(folder() / "new.txt");
  EXPECT_TRUE(tick({e}, 131).empty());
  write(folder() / "new.txt");
  EXPECT_EQ(kinds(tick({e}, 132)), (std::vector<std::string>{"new:new.txt"}));
  e.track_deleted = true;
  fs::remove(folder() / "new.txt");
  // Ignore patterns hold for deletions too: both files vanish before the next tick, yet only
  // new.txt is reported.
  fs::remove(folder() / "skip.tmp");
  EXPECT_EQ(kinds(tick({e}, 133)), (std::vector<std::string>{"deleted:new.txt"}));
  // A disabled record or one without a path is not polled.
  EXPECT_TRUE(tick({FsInputEntry{.id = "in", .path = folder().string(), .enabled = false}}, 500).empty());
  state.clear();
  EXPECT_TRUE(tick({e}, 600).empty());  // a cleared state starts with a baseline
}

TEST_F(TickTest, WatchedFileAndMismatchedKinds) {
  write(folder() / "one.log");
  FsInputEntry file{.id = "f", .kind = "file", .path = (folder() / "one.log").string(), .interval_secs = 0,
                    .track_deleted = true};
  // The record says "file" but names a folder. It gives no event in the three ticks below and does
  // not keep the valid record beside it from being polled.
  FsInputEntry wrong{.id = "w", .kind = "file", .path = folder().string(), .interval_secs = 0};
  EXPECT_TRUE(tick({file, wrong}, 10).empty());
  // The content stays the same; a different modification time alone makes the file "modified".
  set_mtime(folder() / "one.log", 5);
  fs::remove(folder() / "zz");
  EXPECT_EQ(kinds(tick({file, wrong}, 11)), (std::vector<std::string>{"modified:one.log"}));
  fs::remove(folder() / "one.log");
  EXPECT_EQ(kinds(tick({file, wrong}, 12)), (std::vector<std::string>{"deleted:one.log"}));
}

TEST(NodeMatch, FirstMemberDecides) {
  EXPECT_TRUE(node_matches("start.fs_input", Json{{"fs_input", "a"}}, "a"));
  EXPECT_TRUE(node_matches("start.channel", Json{{"channel", "a"}}, "a"));
  // A present fs_input settles the matter: it says "b", so the "input" member that would match
  // does not help.
  EXPECT_FALSE(node_matches("start.fs_input", Json{{"fs_input", "b"}, {"input", "a"}}, "a"));
  // Which members count depends on the node kind: "channel" was accepted for start.channel above
  // but is not for start.folder.
  EXPECT_FALSE(node_matches("start.folder", Json{{"channel", "a"}}, "a"));
  EXPECT_TRUE(node_matches("start.file_update", Json{{"entry", "a"}}, "a"));
  EXPECT_FALSE(node_matches("start.schedule", Json{{"fs_input", "a"}}, "a"));
  EXPECT_FALSE(node_matches("start.fs_input", Json{{"fs_input", 3}}, "a"));
  // With no member at all the name reads as empty, so it equals an empty id. A member of the wrong
  // type, like the number 3 above, does not match "a".
  EXPECT_TRUE(node_matches("start.fs_input", Json(), ""));
}

struct FireTest : testing_support::DataDirTest {
  std::shared_ptr<app_state::AppState> app;
  // The base SetUp comes first because the app state is built on dir().
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
  }
  wf::WorkflowStore store() const { return wf::WorkflowStore(dir()); }
  // Publishes a workflow with a single start node bound to `input`, which is what fire_events
  // looks for. `system` marks it as one that gives way to user workflows.
  void publish(const std::string& ws, const std::string& id, bool system, const std::string& input) {
    wf::Workflow w;
    w.id = id;
    w.name = id;
    w.meta.system = system;
    wf::Node n;
    n.id = "S";
    n.kind = "start.fs_input";
    n.extra = Json{{"fs_input", input}};
    w.nodes.push_back(n);
    auto r = store().publish(ws, w, {}, {});
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
};

TEST_F(FireTest, UserWorkflowsWinOverSystemOnesAndEventsAreAnnounced) {
  publish("ws", "mine", false, "in");
  publish("ws", "derived", true, "in");
  publish("other", "elsewhere", false, "in");
  {
    auto shared = of(app->services);
    // The lock ends with this block, before fire_events runs, because that call records the last
    // event in the same store.
    std::lock_guard g(shared->mu);
    shared->store.put(FsInputEntry{.id = "in", .title = "Inbox", .workspace = "ws", .path = "/x"});
  }
  auto events = app->bus().subscribe_global();
  fire_events(*app, {FsEvent{"in", "Inbox", "new", "a.txt"}});
  ASSERT_EQ(store().list_runs("mine").size(), 1u);
  EXPECT_TRUE(store().list_runs("derived").empty());
  EXPECT_TRUE(store().list_runs("elsewhere").empty());  // another workspace
  std::string announced;
  // Drains the subscription without blocking until it is empty or the first "fs.input" turns up,
  // skipping other message types. This relies on fire_events having published by the time it
  // returns.
  for (auto r = events.try_recv(); r.kind != decltype(r)::Kind::Empty && announced.empty(); r = events.try_recv())
    if (r.kind == decltype(r)::Kind::Value && r.value->type == "fs.input") announced = r.value->properties.dump();
  EXPECT_EQ(announced, R"({"entry":"in","event":"new","path":"a.txt"})");
  {
    auto shared = of(app->services);
    std::lock_guard g(shared->mu);
    EXPECT_EQ(shared->store.entries()[0].last_event_path, "a.txt");
    shared->store.remove("in");
  }
  // Without the record every workspace counts; both user workflows run, no system one.
  fire_events(*app, {FsEvent{"in", "Inbox", "modified", "a.txt"}});
  // Runs add up over both calls: "mine" has one from each, while "elsewhere" has only the one from
  // the second call.
  EXPECT_EQ(store().list_runs("mine").size(), 2u);
  EXPECT_EQ(store().list_runs("elsewhere").size(), 1u);
  EXPECT_TRUE(store().list_runs("derived").empty());
}

TEST_F(FireTest, LoopPollsOnItsClock) {
  write(dir() / "in" / "a.txt");
  {
    auto shared = of(app->services);
    std::lock_guard g(shared->mu);
    shared->store.put(FsInputEntry{.id = "in", .path = (dir() / "in").string(), .interval_secs = 0});
  }
  auto clock = std::make_shared<core::ManualClock>();
  auto events = app->bus().subscribe_global();
  std::stop_source stop;
  // Read before the thread starts. The manual clock moves only through advance, so the deadlines
  // in pass() can be computed from this value.
  const auto t0 = clock->now();
  std::thread loop([&] { run_watch_loop(app, *clock, stop.get_token()); });
  // Pass k ends the loop's k-th pause: advanced only once the loop waits on exactly that
  // deadline, so every earlier pass has finished.
  int k = 0;
  // Waits in real time for the deadline at t0 + 2k seconds (2, 4, then 6) and then moves the clock
  // by 2. The loop count bounds the wait, so a stuck watch loop leads to a failed expectation
  // rather than an endless wait here.
  auto pass = [&] {
    ++k;
    for (int i = 0; i < 5000 * testing_support::kTimeScale &&
                    !(clock->waiters() > 0 && clock->next_deadline() == t0 + std::chrono::seconds(2 * k));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::seconds(2));
  };
  pass();  // the baseline
  pass();  // nothing new
  // The second pass waited for the loop's second pause, so the baseline is complete by now. b.txt
  // is therefore new to whichever later poll sees it first.
  write(dir() / "in" / "b.txt");
  pass();
  std::optional<std::string> got;
  for (int i = 0; i < 5000 * testing_support::kTimeScale && !got; ++i) {
    auto r = events.try_recv();
    if (r.kind == decltype(r)::Kind::Value && r.value->type == "fs.input") got = r.value->properties.dump();
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The stop request must precede join: nobody advances the clock any more, so the loop would
  // otherwise stay in its pause and join would not return.
  stop.request_stop();
  loop.join();
  EXPECT_EQ(got.value_or("none"), R"({"entry":"in","event":"new","path":"b.txt"})");
}

}  // namespace
}  // namespace fs_inputs
