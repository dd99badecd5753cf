/*
 * Drives the workflow scheduler on real files in a temporary data directory. A refresh turns the
 * start nodes of published workflows into jobs, a tick at a given instant fires the due ones on
 * background tasks, and the tests read jobs, runs and dedup keys back from disk. Slot times are
 * mostly passed in as arguments, while retries and the loop wait on a shared manual clock that the
 * tests advance. After a tick the running marks must clear before its results are read. The dedup
 * map and the file watch are also tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "connectors/routing/guards.hpp"
#include "core/board_time.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workflows/dedup.hpp"
#include "workflows/engine/runtime/scheduler_loop.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace sch = workflows::scheduler;
using core::json::Json;
using std::chrono::system_clock;

namespace {

// The parse result is dereferenced unchecked, so the literal must be valid RFC 3339, offset
// included.
system_clock::time_point at(const char* iso) { return *core::board_time::parse_rfc3339(iso); }

// The settings that belong to a kind, such as cron, every_secs or path, travel in extra.
wf::Node node(const std::string& id, const std::string& kind, Json extra) {
  wf::Node n;
  n.id = id;
  n.kind = kind;
  n.extra = std::move(extra);
  return n;
}

class SchedulerTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    // Both members share one clock object, so advancing manual_ releases waits made through
    // clock_.
    clock_.clock = manual_;
  }
  void TearDown() override {
    // Two waits are needed: this one ends when the jobs file shows nothing running, a point a task
    // can reach while it still holds its pointer to the app.
    wait_idle();
    // A fire task still ending holds the state; it goes before the folder does.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::kTimeScale);
    // A count of 1 means the fixture's own pointer is the last one left.
    while (app_.use_count() > 1 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app_.reset();
    DataDirTest::TearDown();
  }
  // Publishes a workflow whose nodes are the given start nodes, each leading nowhere.
  void publish(const std::string& ws, const std::string& id, std::vector<wf::Node> nodes, bool disabled = false) {
    wf::Workflow w;
    w.id = id;
    w.name = id;
    w.disabled = disabled;
    w.nodes = std::move(nodes);
    // Writing the published file directly goes around the store's publish, so nodes with missing
    // or mistyped settings can reach the scheduler. The version is "v1" every time, so a republish
    // here changes the document but not its version.
    wf::Published p{"v1", stores::now_iso(), w};
    testing_support::write_file(wf::WorkflowStore(dir()).published_dir(ws) / (id + ".json"), p.to_pretty());
  }
  sch::Jobs jobs() const { return sch::load(dir()); }
  // Waits (bounded) until no job is marked running.
  void wait_idle() {
    // The limit is real time, independent of the manual clock, so a stuck task ends in a test
    // failure and not in a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testing_support::kTimeScale);
    while (std::chrono::steady_clock::now() < limit) {
      bool running = false;
      for (const auto& [_, j] : jobs()) running |= j.running;
      if (!running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "a fire task did not end";
  }
  // Runs are looked up by workflow id alone, so equal ids in different workspaces are counted
  // together.
  size_t runs_of(const std::string& workflow) const { return wf::WorkflowStore(dir()).list_runs(workflow).size(); }

  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<core::ManualClock> manual_ = std::make_shared<core::ManualClock>();
  sch::LoopClock clock_;
};

}  // namespace

TEST_F(SchedulerTest, RefreshDerivesIntervalCronsAndDefaults) {
  publish("ws", "wf", {node("a", "start.interval", {{"every_secs", 30}}), node("b", "start.interval", {{"every_secs", 150}}),
                       node("c", "start.interval", {{"every_secs", 3600}}), node("d", "start.interval", {{"every_secs", 7200}}),
                       node("e", "start.interval", {{"every_secs", "300"}}), node("f", "start.interval", {}),
                       node("g", "start.schedule", {{"cron", "0 9 * * *"}}), node("h", "start.schedule", {{"cron", 5}}),
                       node("i", "start.schedule", {}), node("j", "act.file.read", {{"cron", "* * * * *"}})});
  sch::refresh(dir());
  auto j = jobs();
  // Ten nodes give seven jobs: h has a number as its cron, i has none, and j carries a cron but is
  // no start node.
  EXPECT_EQ(j.size(), 7u);
  const std::pair<const char*, const char*> want[] = {{"a", "*/1 * * * *"},   {"b", "*/2 * * * *"},
                                                      {"c", "*/60 * * * *"},  {"d", "*/120 * * * *"},
                                                      {"e", "*/1 * * * *"},   {"f", "*/1 * * * *"},
                                                      {"g", "0 9 * * *"}};
  // A job's key is workspace, workflow id and node id joined by colons.
  for (const auto& [id, cron] : want) EXPECT_EQ(j["ws:wf:" + std::string(id)].cron, cron) << id;
  const auto& g = j["ws:wf:g"];
  EXPECT_EQ(g.overlap, "skip");
  EXPECT_FALSE(g.catch_up);
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.running);
  EXPECT_FALSE(g.last_run);
  // The file form writes a missing last run as null.
  auto text = testing_support::read_file(sch::jobs_path(dir()));
  EXPECT_NE(text.find("\"last_run\": null"), std::string::npos);
}

TEST_F(SchedulerTest, RepublishKeepsLastRunAndDisablingDropsJobs) {
  publish("ws", "wf", {node("s", "start.schedule", {{"cron", "0 9 * * *"}})});
  sch::refresh_at(dir(), at("2026-05-01T10:00:00+00:00"));
  {
    // The lock spans load, change and save, so no other holder of it can write the file in between
    // and have its change overwritten.
    std::lock_guard held(sch::file_lock());
    auto j = jobs();
    j["ws:wf:s"].last_run = "2026-05-01T09:00:00+00:00";
    sch::save(dir(), j);
  }
  // Remembered before the second refresh, which must carry the slot over along with the last run.
  const std::string next = jobs()["ws:wf:s"].next_run;
  sch::refresh_at(dir(), at("2026-05-01T11:00:00+00:00"));  // same cron: both kept
  EXPECT_EQ(jobs()["ws:wf:s"].last_run.value_or(""), "2026-05-01T09:00:00+00:00");
  EXPECT_EQ(jobs()["ws:wf:s"].next_run, next);
  // Disabling drops the whole job, last run included. Publishing it enabled again therefore starts
  // a fresh job with no last run, unlike the plain refresh above.
  publish("ws", "wf", {node("s", "start.schedule", {{"cron", "0 9 * * *"}})}, true);
  sch::refresh(dir());
  EXPECT_TRUE(jobs().empty());
  publish("ws", "wf", {node("s", "start.schedule", {{"cron", "0 9 * * *"}})});
  sch::refresh(dir());
  EXPECT_FALSE(jobs()["ws:wf:s"].last_run);
}

TEST_F(SchedulerTest, NeverMatchingCronIsDueAtOnceThenSkippedByDedup) {
  // February has no 30th day, so the search for a next match comes back with nothing and the
  // refresh uses its own instant as the slot.
  publish("ws", "feb30", {node("s", "start.schedule", {{"cron", "0 0 30 2 *"}})});
  const auto now = system_clock::now();
  sch::refresh_at(dir(), now);
  EXPECT_EQ(jobs()["ws:feb30:s"].next_run, sch::iso_of(now));
  EXPECT_EQ(sch::tick(app_, clock_, now + std::chrono::seconds(5)), 1u);
  wait_idle();
  EXPECT_EQ(jobs()["ws:feb30:s"].next_run, sch::iso_of(now));  // no later match: stays on its slot
  // The job is still due, since its slot lies in the past, but that slot's key was recorded by the
  // first tick. Dedup is what keeps a job with an unmoving slot from firing on each tick.
  EXPECT_EQ(sch::tick(app_, clock_, now + std::chrono::seconds(10)), 0u);
  EXPECT_EQ(runs_of("feb30"), 1u);
}

TEST_F(SchedulerTest, TwoDueJobsFireInOneTickWithTheirTriggerKinds) {
  publish("ws", "two", {node("q", "start.schedule", {{"cron", "*/15 * * * *"}}),
                        node("b", "start.briefing", {{"cron", "*/15 * * * *"}}),
                        node("h", "start.schedule", {{"cron", "0 * * * *"}})});
  // From 09:50 the next match of both cron texts is 10:00:00, so all three jobs are due two
  // seconds after it.
  sch::refresh_at(dir(), at("2026-05-01T09:50:00+00:00"));
  EXPECT_EQ(sch::tick(app_, clock_, at("2026-05-01T10:00:02+00:00")), 3u);
  wait_idle();
  std::multiset<std::string> kinds;
  for (const auto& r : wf::WorkflowStore(dir()).list_runs("two")) kinds.insert(r["trigger"]["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"interval", "briefing", "schedule"}));
  auto j = jobs();
  // The last run is the slot that was due, not the 10:00:02 at which the tick ran.
  EXPECT_EQ(j["ws:two:q"].last_run.value_or(""), "2026-05-01T10:00:00+00:00");
  EXPECT_EQ(j["ws:two:q"].next_run, "2026-05-01T10:15:02+00:00");  // the tick's seconds stay
  EXPECT_EQ(core::json::dump_compact(sch::fire_payload("T", "n1")), R"({"scheduled_time":"T","node_id":"n1"})");
}

TEST_F(SchedulerTest, FailingRunMakesFourAttemptsOverTwelveSeconds) {
  publish("ws", "gone", {node("s", "start.schedule", {{"cron", "* * * * *"}})});
  // One minute after 09:59:30 is 10:00:30, so the tick at 10:00:31 is past the slot whether or not
  // the seconds carry over.
  sch::refresh_at(dir(), at("2026-05-01T09:59:30+00:00"));
  // No refresh follows the removal, so the job stays in the jobs file and the tick still starts
  // it.
  fs::remove(wf::WorkflowStore(dir()).published_dir("ws") / "gone.json");  // every attempt now fails
  ASSERT_EQ(sch::tick(app_, clock_, at("2026-05-01T10:00:31+00:00")), 1u);
  // Advances the clock to each retry's deadline; the mark stands until the 12 s are spent.
  std::chrono::steady_clock::duration advanced{};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testing_support::kTimeScale);
  while (jobs()["ws:gone:s"].running && std::chrono::steady_clock::now() < limit) {
    // With nobody waiting on the clock there is no deadline to move to, so the test first lets the
    // task reach its next wait.
    if (manual_->waiters() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto before = manual_->now();
    manual_->advance_to_next_deadline();
    advanced += manual_->now() - before;
  }
  EXPECT_FALSE(jobs()["ws:gone:s"].running);
  // Just the sum of the waits is checked, not how it is split between the retries.
  EXPECT_EQ(advanced, std::chrono::seconds(12));
}

TEST_F(SchedulerTest, FiresWhatTheLocalClockAnswersAcrossDaylightSaving) {
  // Cron fields are matched against local time while slots are stored in UTC, so the zone has to
  // be fixed for the expected values to hold.
  testing_support::InZone zone("America/New_York");
  // The spring-forward day of 2026 has no 02:30: the next fire is the day after.
  publish("ws", "spring", {node("s", "start.schedule", {{"cron", "30 2 * * *"}})});
  // 05:00 UTC is local midnight. At 02:00 the clock jumps to 03:00, so the next 02:30 falls on 9
  // March, by then four hours behind UTC: 06:30 UTC.
  sch::refresh_at(dir(), at("2026-03-08T05:00:00+00:00"));
  EXPECT_EQ(jobs()["ws:spring:s"].next_run, "2026-03-09T06:30:00+00:00");
  // 07:30 UTC would have been 02:30 without the jump; the local clock reads 03:30, and nothing is
  // due.
  EXPECT_EQ(sch::tick(app_, clock_, at("2026-03-08T07:30:02+00:00")), 0u);
  // The fall-back night of 2026: 01:30 comes twice (05:30 and 06:30 UTC), two slots.
  publish("ws", "fall", {node("s", "start.schedule", {{"cron", "30 1 * * *"}})});
  sch::refresh_at(dir(), at("2026-11-01T04:00:00+00:00"));
  EXPECT_EQ(jobs()["ws:fall:s"].next_run, "2026-11-01T05:30:00+00:00");
  EXPECT_EQ(sch::tick(app_, clock_, at("2026-11-01T05:30:02+00:00")), 1u);
  wait_idle();
  // The next slot is searched from the tick's instant, 05:30:02, which is still before the second
  // 01:30. One hour later the local clock shows 01:30 again, and the two seconds carry over.
  EXPECT_EQ(jobs()["ws:fall:s"].next_run, "2026-11-01T06:30:02+00:00");
  EXPECT_EQ(sch::tick(app_, clock_, at("2026-11-01T06:30:03+00:00")), 1u);
  wait_idle();
  EXPECT_EQ(runs_of("fall"), 2u);
  // Dedup keys hold the slot as a UTC instant, so the two local 01:30s get different keys and the
  // second is not taken for a repeat.
  auto seen = wf::dedup::load(dir());
  EXPECT_TRUE(seen.contains("ws:fall:s:2026-11-01T05:30:00+00:00"));
  EXPECT_TRUE(seen.contains("ws:fall:s:2026-11-01T06:30:02+00:00"));
  // Local time is now five hours behind UTC, so 01:30 on 2 November is 06:30 UTC, plus the three
  // seconds of the last tick.
  EXPECT_EQ(jobs()["ws:fall:s"].next_run, "2026-11-02T06:30:03+00:00");
}

// Job keys begin with the workspace, so the two jobs stay apart although workflow and node ids are
// equal.
TEST_F(SchedulerTest, SameWorkflowIdInTwoWorkspacesBothFire) {
  publish("ws1", "daily", {node("s", "start.schedule", {{"cron", "0 9 * * *"}})});
  publish("ws2", "daily", {node("s", "start.schedule", {{"cron", "0 9 * * *"}})});
  sch::refresh_at(dir(), at("2026-05-01T08:00:00+00:00"));
  EXPECT_EQ(sch::tick(app_, clock_, at("2026-05-01T09:00:01+00:00")), 2u);
  wait_idle();
  EXPECT_EQ(runs_of("daily"), 2u);
}

TEST_F(SchedulerTest, DedupCapAndInboundPruning) {
  {
    std::string text = "{\n";
    // The file is filled to 2000 keys, all first seen at 01:00 except k7 at 00:00. One more key
    // makes 2001, and the oldest has to go.
    for (int i = 0; i < 2000; ++i)
      text += "  \"k" + std::to_string(i) + "\": \"2026-05-01T" + (i == 7 ? std::string("00") : "01") + ":00:00+00:00\"" +
              (i + 1 < 2000 ? ",\n" : "\n}");
    testing_support::write_file(wf::dedup::file_path(dir()), text);
  }
  // The call both asks and records: a new key answers false and is stored, so the same key one
  // second later answers true.
  EXPECT_FALSE(wf::dedup::seen_at(dir(), "new", at("2026-05-01T02:00:00+00:00")));
  auto map = wf::dedup::load(dir());
  EXPECT_EQ(map.size(), 2000u);
  EXPECT_TRUE(map.contains("new"));
  EXPECT_FALSE(map.contains("k7"));  // the oldest first sighting left
  EXPECT_TRUE(wf::dedup::seen_at(dir(), "new", at("2026-05-01T02:00:01+00:00")));

  // A scheduler key older than six hours goes with the inbound side's next call.
  const auto now = system_clock::now();
  EXPECT_FALSE(wf::dedup::seen_at(dir(), "ws:wf:s:slot", now - std::chrono::hours(7)));
  // This call answers true for a new key, the opposite sense of seen_at, and takes its time as
  // epoch seconds. It works on the same map file as the scheduler, which is how it can remove a
  // scheduler key.
  EXPECT_TRUE(connectors::routing::dedup_ok_at(dir(), "inbound-1",
                                               std::chrono::duration_cast<std::chrono::seconds>(
                                                   now.time_since_epoch()).count()));
  EXPECT_FALSE(wf::dedup::load(dir()).contains("ws:wf:s:slot"));
  // Once its key is pruned, a slot counts as new again.
  EXPECT_FALSE(wf::dedup::seen(dir(), "ws:wf:s:slot"));
}

TEST_F(SchedulerTest, FileWatchTable) {
  const fs::path folder = dir() / "inbox";
  fs::create_directories(folder / "sub");
  const fs::path file = dir() / "watched.txt";
  testing_support::write_file(file, "abc");
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  testing_support::write_file(folder / "a.txt", "1");
  publish("ws", "watch", {node("f", "start.file_update", {{"path", file.string()}}),
                          node("d", "start.folder", {{"path", folder.string()}}), node("x", "start.folder", {})});
  // Whole seconds make the later step of one second exact, and the two hours put this time well
  // before the real change further down.
  const auto t0 = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(2);
  fs::last_write_time(file, t0);
  sch::WatchMemory memory;
  EXPECT_EQ(sch::watch_pass(*app_, memory), 0u);  // the first pass records only
  // One byte shorter and one second later: the same size-plus-seconds, unseen.
  testing_support::write_file(file, "ab");
  // The two sums match: with t0 at 1000 seconds, 3 + 1000 and 2 + 1001 are both 1003.
  fs::last_write_time(file, t0 + std::chrono::seconds(1));
  EXPECT_EQ(sch::watch_pass(*app_, memory), 0u);
  // A real change fires once; new files fire in name order; subfolders and links stay silent.
  testing_support::write_file(file, "abcdef");
  testing_support::write_file(folder / "c.txt", "3");
  testing_support::write_file(folder / "b.txt", "2");
  testing_support::write_file(folder / "sub" / "deep.txt", "4");
  fs::create_directories(folder / "newdir");
  fs::create_symlink(folder / "a.txt", folder / "link.txt");
  // The three are the changed watched.txt, b.txt and c.txt. a.txt is known from the first pass,
  // and node x has no path to watch.
  EXPECT_EQ(sch::watch_pass(*app_, memory), 3u);
  std::vector<std::string> paths;
  auto runs = wf::WorkflowStore(dir()).list_runs("watch");
  // The vector collects trigger kinds, despite its name; sorting frees the comparison from the
  // listing order.
  for (const auto& r : runs) paths.push_back(r["trigger"]["kind"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"file_update", "new_file", "new_file"}));
  // The pass before has put the new state into memory, so nothing fires twice.
  EXPECT_EQ(sch::watch_pass(*app_, memory), 0u);
  // a.txt, b.txt and c.txt count; the two subfolders and the link do not.
  EXPECT_EQ(sch::dir_signature(folder.string()).size(), 3u);
  EXPECT_EQ(sch::resolve(*app_, "nope", "rel/x"), "./rel/x");
}

TEST_F(SchedulerTest, LoopAndWatchRunOnTheInjectedClock) {
  publish("ws", "loop", {node("i", "start.interval", {{"every_secs", 60}})});
  sch::refresh_at(dir(), system_clock::now() - std::chrono::minutes(5));
  {
    std::lock_guard held(sch::file_lock());
    auto j = jobs();
    // The slot is moved to one second ago, under the lock, so the loop finds the job due as soon
    // as it starts.
    j["ws:loop:i"].next_run = sch::iso_of(system_clock::now() - std::chrono::seconds(1));
    sch::save(dir(), j);
  }
  std::stop_source stop;
  // The thread uses the fixture's members by reference, so it must be joined before TearDown
  // releases the app.
  std::thread loop([&] { sch::run_loop(app_, stop.get_token(), clock_); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testing_support::kTimeScale);
  while (runs_of("loop") == 0 && std::chrono::steady_clock::now() < limit) {
    // The loop sleeps on the manual clock; jumping to its deadline wakes it without spending that
    // time for real.
    if (manual_->waiters() > 0) manual_->advance_to_next_deadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.request_stop();
  loop.join();
  EXPECT_EQ(runs_of("loop"), 1u);
}
