// The trigger schedule and the time loop on real room files and a real schedule.json, under
// TZ=Europe/Berlin with the wall clock under the test's hand: periods, cron times with the
// seconds of the first sighting, catching up once, re-enabled and uncronned triggers, a
// damaged file, the module switch, and the loop's own ten-second wait on a manual clock.
#include "engine_fixture.hpp"

#include <fstream>
#include <thread>

#include "core/board_time.hpp"
#include "core/background.hpp"
#include "groups/run/engine.hpp"
#include "groups/run/schedule.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using groups::types::GroupTrigger;

// The parse result is dereferenced unchecked, so callers must pass well-formed RFC 3339 text.
std::chrono::system_clock::time_point at(const char* iso) { return *core::board_time::parse_rfc3339(iso); }

// Puts the engine's wall clock in the test's hand. A test saves room "r" with triggers(), runs one
// schedule pass at a chosen instant with pass(), then reads the stored times back with entry().
// Rooms and schedule live on disk, so consecutive passes in one test build on each other.
class ScheduleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The lambda reads now_ on each call, so pass() only has to assign the member to move the
    // engine's time.
    clock_.wall = [this] { return now_; };
  }
  // Saves the whole room anew, so the given list replaces the earlier triggers. The schedule file
  // is not touched: a trigger that keeps its id finds its old entry under "r:" plus that id.
  void triggers(std::vector<GroupTrigger> t, bool enabled = true) {
    Group g = room("r", {});
    g.triggers = std::move(t);
    g.enabled = enabled;
    save(g);
  }
  // A pass at `iso`; the number of trigger messages it posted.
  size_t pass(const char* iso) {
    now_ = at(iso);
    const size_t before = fired();
    groups::run::time_pass(st_, clock_);
    // Settling comes before the second count, so that messages from work still running after the
    // pass are included.
    EXPECT_TRUE(settle());
    return fired() - before;
  }
  size_t fired() {
    size_t n = 0;
    for (const auto& m : transcript("r")) n += m.role == "trigger";
    return n;
  }
  // Subscripting the loaded map creates a default entry for an unknown key. A missing trigger
  // therefore looks the same as one with neither time set.
  groups::types::ScheduledTrigger entry(const std::string& key) { return groups::run::load_schedule(dir())[key]; }

  // Cron times are read in this zone: in January "0 8 * * *" means 07:00 UTC. As a member it is in
  // force before SetUp() runs.
  testing_support::InZone berlin_{"Europe/Berlin"};
  std::chrono::system_clock::time_point now_;
  groups::run::EngineClock clock_;
};

TEST(IntervalPeriod, EverySecsReadsOnlyNonNegativeIntegers) {
  struct Case {
    const char* config;
    int64_t secs;
  };
  // Whole numbers below ten, zero included, are raised to 10 seconds. A negative, fractional,
  // float-typed or string value gives the default of 3600, and so does a missing key or a config
  // that is no object. Even 60.0 and 6e1 count as floats, though their value is whole.
  for (const Case& c : {Case{R"({"every_secs": 3})", 10}, Case{R"({"every_secs": 0})", 10},
                        Case{R"({"every_secs": 60})", 60}, Case{R"({"every_secs": -5})", 3600},
                        Case{R"({"every_secs": 2.5})", 3600}, Case{R"({"every_secs": 60.0})", 3600},
                        Case{R"({"every_secs": 6e1})", 3600}, Case{R"({"every_secs": "60"})", 3600},
                        Case{R"({})", 3600}, Case{R"(60)", 3600}})
    EXPECT_EQ(groups::run::interval_secs(Json::parse(c.config)), c.secs) << c.config;
  EXPECT_EQ(groups::run::interval_secs(Json{{"every_secs", 30}}), 30);  // a signed integer in memory
}

TEST_F(ScheduleTest, IntervalCountsFromItsFirstSighting) {
  triggers({{"t1", "interval", "Tick", Json{{"every_secs", 60}}, true}});
  // The first sighting only records the time; nothing is due yet.
  EXPECT_EQ(pass("2026-03-02T08:15:02.131+00:00"), 0u);
  EXPECT_EQ(entry("r:t1").last_fired, "2026-03-02T08:15:02.131+00:00");
  EXPECT_FALSE(entry("r:t1").next_run);
  // 59.369 seconds have gone by since the sighting, just short of the 60 required.
  EXPECT_EQ(pass("2026-03-02T08:16:01.500+00:00"), 0u);
  EXPECT_EQ(pass("2026-03-02T08:16:02.200+00:00"), 1u);
  // The entry takes the time of the pass that fired (60.069 seconds after the sighting), not the
  // moment the period ran out, so the next period counts from here.
  EXPECT_EQ(entry("r:t1").last_fired, "2026-03-02T08:16:02.200+00:00");
  EXPECT_EQ(pass("2026-03-02T08:16:12+00:00"), 0u);
  EXPECT_EQ(transcript("r").back().content, "⚡ Trigger Tick fired");
}

TEST_F(ScheduleTest, CronKeepsTheSecondsOfItsFirstSighting) {
  triggers({{"t2", "schedule", "Daily", Json{{"cron", "0 8 * * *"}}, true}});
  // 07:59:30 in Berlin (winter, UTC+1).
  EXPECT_EQ(pass("2026-01-15T06:59:30+00:00"), 0u);
  // The cron minute is 08:00 in Berlin, and the :30 comes from the sighting at 06:59:30, which
  // gives 07:00:30 UTC.
  EXPECT_EQ(entry("r:t2").next_run, "2026-01-15T07:00:30+00:00");
  EXPECT_FALSE(entry("r:t2").last_fired);
  EXPECT_EQ(pass("2026-01-15T07:00:29+00:00"), 0u);
  EXPECT_EQ(pass("2026-01-15T07:00:31+00:00"), 1u);
  EXPECT_EQ(entry("r:t2").last_fired, "2026-01-15T07:00:31+00:00");
  // The seconds are taken anew from the firing pass, so a pass one second late moves the next run
  // from :30 to :31.
  EXPECT_EQ(entry("r:t2").next_run, "2026-01-16T07:00:31+00:00");
  // The firing's input carried its time.
  EXPECT_TRUE(transcript("r").back().meta["vars"]["time"].is_string());
}

TEST_F(ScheduleTest, MissedTimesFireOnceAndDisabledOnesCatchUpWhenEnabled) {
  triggers({{"d", "schedule", "Daily", Json{{"cron", "0 8 * * *"}}, true},
            {"off", "briefing", "Brief", Json{{"cron", "0 8 * * *"}}, true}});
  // Both triggers are first seen at 07:00 in Berlin, so both get a next run at 07:00 UTC that same
  // day.
  EXPECT_EQ(pass("2026-01-10T06:00:00+00:00"), 0u);
  // Three days later, at 12:00 in Berlin: each fires once.
  EXPECT_EQ(pass("2026-01-13T11:00:00+00:00"), 2u);
  // The next run is computed from the time of the pass, not from the missed one. The runs of the
  // 10th to the 13th thus collapse into one firing, and the 14th follows.
  EXPECT_EQ(entry("r:d").next_run, "2026-01-14T07:00:00+00:00");
  triggers({{"d", "schedule", "Daily", Json{{"cron", "0 8 * * *"}}, true},
            {"off", "briefing", "Brief", Json{{"cron", "0 8 * * *"}}, false}});
  EXPECT_EQ(pass("2026-01-16T11:00:00+00:00"), 1u);  // the disabled one waits
  // A disabled trigger keeps its overdue time untouched, which is what lets it catch up later.
  EXPECT_EQ(entry("r:off").next_run, "2026-01-14T07:00:00+00:00");
  triggers({{"d", "schedule", "Daily", Json{{"cron", "0 8 * * *"}}, true},
            {"off", "briefing", "Brief", Json{{"cron", "0 8 * * *"}}, true}});
  // The daily trigger fired ten seconds ago and is now due on the 17th, so the single firing
  // belongs to the briefing.
  EXPECT_EQ(pass("2026-01-16T11:00:10+00:00"), 1u);  // enabled again: at once
  EXPECT_EQ(transcript("r").back().content.rfind("☀️ Morning briefing — Room r:\n", 0), 0u);
}

TEST_F(ScheduleTest, RemovedCronFiresOnceMoreThenNever) {
  triggers({{"s", "schedule", "S", Json{{"cron", "*/5 * * * *"}}, true}});
  EXPECT_EQ(pass("2026-01-15T10:00:00+00:00"), 0u);
  EXPECT_EQ(entry("r:s").next_run, "2026-01-15T10:05:00+00:00");
  // The id stays the same, so the stored 10:05 run outlives the removal of the cron expression.
  triggers({{"s", "schedule", "S", Json::object(), true}});
  EXPECT_EQ(pass("2026-01-15T10:04:50+00:00"), 0u);
  EXPECT_EQ(pass("2026-01-15T10:05:00+00:00"), 1u);
  // Without a cron expression no following time can be computed, so the firing leaves next_run
  // empty and the later passes find nothing due.
  EXPECT_FALSE(entry("r:s").next_run);
  EXPECT_EQ(pass("2026-01-15T11:05:00+00:00"), 0u);
  EXPECT_EQ(pass("2026-01-16T11:05:00+00:00"), 0u);
  EXPECT_FALSE(entry("r:s").next_run);
}

TEST_F(ScheduleTest, DamagedScheduleIsSetAsideAndRebuilt) {
  triggers({{"t", "interval", "T", Json{{"every_secs", 10}}, true}});
  const auto path = groups::run::schedule_path(dir());
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << R"({"r:t": {"last_fired": "2020-01-01T00:00:00+00:00", )"; }
  // Had the cut-off text been used, its last_fired from 2020 would have made the trigger fire at
  // once.
  EXPECT_EQ(pass("2026-01-15T10:00:00+00:00"), 0u);  // read as empty: first sighting
  EXPECT_EQ(entry("r:t").last_fired, "2026-01-15T10:00:00+00:00");
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    aside += e.path().filename().string().starts_with("schedule.json.corrupt-");
  EXPECT_EQ(aside, 1u);
  // Entries of other members and unknown members are kept or ignored, never fatal.
  { std::ofstream(path) << R"({"gone:x": {"next_run": null, "extra": 1}, "r:t": {"last_fired": "2026-01-15T10:00:00+00:00"}})"; }
  // Exactly ten seconds after the stored time counts as due: the period's end is inclusive.
  EXPECT_EQ(pass("2026-01-15T10:00:10+00:00"), 1u);
  EXPECT_TRUE(groups::run::load_schedule(dir()).contains("gone:x"));
}

TEST_F(ScheduleTest, ModuleOffWritesNothingAndNoRoomsWriteAnEmptyObject) {
  app_->settings.with([](auto& s) { s.settings().modules.groups_enabled = false; });
  EXPECT_EQ(pass("2026-01-15T10:00:00+00:00"), 0u);
  EXPECT_FALSE(std::filesystem::exists(groups::run::schedule_path(dir())));
  app_->settings.with([](auto& s) { s.settings().modules.groups_enabled = true; });
  // No room was saved in this test, so the pass has no trigger to record but still writes the
  // file.
  EXPECT_EQ(pass("2026-01-15T10:00:10+00:00"), 0u);
  std::ifstream in(groups::run::schedule_path(dir()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Json::parse(text), Json::object());
}

TEST_F(ScheduleTest, DisabledRoomFiringAdvancesTheScheduleAndPostsNothing) {
  triggers({{"t", "interval", "T", Json{{"every_secs", 10}}, true}});
  EXPECT_EQ(pass("2026-01-15T10:00:00+00:00"), 0u);
  triggers({{"t", "interval", "T", Json{{"every_secs", 10}}, true}}, /*enabled=*/false);
  EXPECT_EQ(pass("2026-01-15T10:00:20+00:00"), 0u);
  // Twenty seconds exceed the ten-second period, yet the entry still holds the first sighting.
  EXPECT_EQ(entry("r:t").last_fired, "2026-01-15T10:00:00+00:00");  // a disabled room is not walked
}

TEST_F(ScheduleTest, TheLoopWaitsTenSecondsBeforeEachPass) {
  auto manual = std::make_shared<core::ManualClock>();
  const auto start = manual->now();
  const auto base = at("2026-01-15T10:00:00+00:00");
  // The wall time is derived from the manual clock, so one advance() moves both the loop's wait
  // and the time its pass sees.
  groups::run::EngineClock clock{manual, [manual, start, base] {
                                   return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                     manual->now() - start);
                                 }};
  triggers({{"t", "interval", "T", Json{{"every_secs", 10}}, true}});
  std::stop_source stop;
  std::thread loop([&] { groups::run::run_time_loop(st_, stop.get_token(), clock); });
  // One waiter means the loop is parked in its wait. Advancing earlier would move the clock before
  // that wait had begun, and the ten seconds would then count from a later start.
  auto wait_waiting = [&] { return eventually([&] { return manual->waiters() == 1; }); };
  ASSERT_TRUE(wait_waiting());
  manual->advance(9s);
  EXPECT_FALSE(std::filesystem::exists(groups::run::schedule_path(dir())));
  manual->advance(1s);
  // The pass runs on the loop's thread, so its result has to be polled for.
  ASSERT_TRUE(eventually([&] { return entry("r:t").last_fired.has_value(); }));
  EXPECT_EQ(entry("r:t").last_fired, "2026-01-15T10:00:10+00:00");
  ASSERT_TRUE(wait_waiting());
  // The second pass sees 10:00:20, exactly one period after the sighting at 10:00:10, and fires.
  manual->advance(10s);
  ASSERT_TRUE(eventually([&] { return fired() == 1; }));
  // The loop's thread uses the clock and the stop source of this scope, so it must be stopped and
  // joined before they go.
  stop.request_stop();
  loop.join();
}

}  // namespace

namespace {

TEST_F(ScheduleTest, TheEngineStartsOnlyWithTheModuleOn) {
  app_->settings.with([](auto& s) { s.settings().modules.groups_enabled = false; });
  // Other background work may already be running, so the count is compared with its earlier value
  // and not with zero.
  const size_t before = core::background::running();
  EXPECT_FALSE(groups::run::start_engine(st_));
  EXPECT_EQ(core::background::running(), before);
}

}  // namespace
