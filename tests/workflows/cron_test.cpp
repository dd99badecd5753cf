/*
 * Pins how cron fields are parsed and which instant next_fire_iso returns as a UTC string. Fields
 * are tested alone first, then whole expressions run against a table of local wall-clock times.
 * The helpers convert those times through the zone under test, so one table serves several zones.
 * The nights on which clocks change are checked against literal UTC strings, and the default zone
 * against the C library's localtime_r.
 */
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

#include "test_support.hpp"
#include "workflows/scheduler/cron.hpp"

namespace ws = workflows::scheduler;
using namespace std::chrono;

namespace {

// A local wall-clock time in `zone` as the UTC instant it names (the earlier one when it
// occurs twice).
system_clock::time_point local(const date::time_zone* zone, const std::string& text) {
  std::istringstream in(text);
  // Millisecond precision lets %T read the fraction in "10:20:00.250"; a type of whole seconds
  // would stop at the dot.
  date::local_time<milliseconds> t;
  in >> date::parse("%F %T", t);
  // An ASSERT macro returns without a value and would not compile in a function that returns a
  // time point, so a bad text is recorded here and the function carries on.
  EXPECT_FALSE(in.fail()) << text;
  // With a choose argument to_sys does not throw: a local time skipped by a clock change gives the
  // instant of the change.
  return zone->to_sys(t, date::choose::earliest);
}

// Builds the exact string next_fire_iso should return for a local time. In Berlin "2024-03-12
// 10:21:00.250" becomes "2024-03-12T09:21:00.250+00:00"; the fraction is written only when it is
// not zero.
std::string utc(const date::time_zone* zone, const std::string& text) {
  auto tp = local(zone, text);
  auto secs = floor<seconds>(tp);
  std::string out = date::format("%FT%T", secs);
  if (auto ms = duration_cast<milliseconds>(tp - secs).count(); ms) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    out += buf;
  }
  return out + "+00:00";
}

struct Case {
  const char* cron;
  const char* after;   // local wall clock
  const char* expect;  // local wall clock, or "" for none
};

}  // namespace

// Out-of-range numbers are clamped, so "7" in 0 to 6 gives 6. A missing or unreadable value falls
// back to the minimum: "5,,20" includes 0 and "?" gives 1. "MON-FRI" therefore covers the whole
// week instead of five days. A step works on "*" but is ignored in "5/15", and a reversed range
// keeps its start. The last row ends at the largest uint32_t, where a loop counting up to an
// unclamped end would not finish.
TEST(CronField, ParsesListsRangesStepsAndFallbacks) {
  struct F {
    const char* text;
    uint32_t min, max;
    std::vector<uint32_t> values;
    bool any;
  } cases[] = {
      {"*", 0, 59, {}, true},
      {"*/15", 0, 59, {0, 15, 30, 45}, false},
      {"5/15", 0, 59, {5}, false},
      {"10-5", 0, 59, {10}, false},
      {"-3", 0, 59, {0, 1, 2, 3}, false},
      {"5,,20", 0, 59, {0, 5, 20}, false},
      {"0-6", 0, 6, {0, 1, 2, 3, 4, 5, 6}, true},
      {"7", 0, 6, {6}, false},
      {"1-7", 0, 6, {1, 2, 3, 4, 5, 6}, false},
      {"MON-FRI", 0, 6, {0, 1, 2, 3, 4, 5, 6}, true},
      {"?", 1, 31, {1}, false},
      {"+3", 0, 59, {3}, false},
      {"70-80", 0, 59, {59}, false},
      {"4000000000-4294967295", 0, 59, {59}, false},
  };
  for (const auto& c : cases) {
    auto f = ws::parse_field(c.text, c.min, c.max);
    // For "*" the value list is left unchecked and just `any` counts. The std::string makes this a
    // comparison of text rather than of pointers.
    if (c.text != std::string("*")) EXPECT_EQ(f.values, c.values) << c.text;
    EXPECT_EQ(f.any, c.any) << c.text;
  }
}

// The parameter is a zone name. Tests written with plain TEST under the same suite name do not use
// this fixture.
class NextFire : public ::testing::TestWithParam<const char*> {};

TEST_P(NextFire, FollowsTheLocalWallClock) {
  const date::time_zone* zone = date::locate_zone(GetParam());
  const Case cases[] = {
      {"0 9 * * *", "2024-03-12 08:59:30", "2024-03-12 09:00:30"},
      {"0 9 * * *", "2024-03-12 08:59:00", "2024-03-12 09:00:00"},
      {"0 9 * * *", "2024-03-12 09:00:10", "2024-03-13 09:00:10"},
      {"* * * * *", "2024-03-12 10:20:00.250", "2024-03-12 10:21:00.250"},
      {"0 9 * * * *", "2024-03-12 08:00:00", ""},
      {"0 9 * *", "2024-03-12 08:00:00", ""},
      {"", "2024-03-12 08:00:00", ""},
      {"0 0 30 2 *", "2024-03-12 08:00:00", ""},
      // 2024-09-13 is a Friday: both the 13th and Fridays fire when both fields are set.
      {"0 0 13 * 5", "2024-09-10 12:00:00", "2024-09-13 00:00:00"},
      {"0 0 13 * 5", "2024-09-13 12:00:00", "2024-09-20 00:00:00"},
      {"0 0 13 * *", "2024-09-13 12:00:00", "2024-10-13 00:00:00"},
      {"0 0 * * 5", "2024-09-14 12:00:00", "2024-09-20 00:00:00"},
      {"0 0 * * 7", "2024-09-13 12:00:00", "2024-09-14 00:00:00"},
      {"0 9 * * MON-FRI", "2024-09-14 10:00:00", "2024-09-15 09:00:00"},
      {"0 0 ? * *", "2024-09-14 10:00:00", "2024-10-01 00:00:00"},
      {"0 0 0 * 3", "2024-09-14 10:00:00", "2024-09-18 00:00:00"},
      {"*/45 * * * *", "2024-09-14 10:00:00", "2024-09-14 10:45:00"},
      {"*/45 * * * *", "2024-09-14 10:45:00", "2024-09-14 11:00:00"},
      {"*/90 * * * *", "2024-09-14 10:10:00", "2024-09-14 11:00:00"},
      {"5,,20 * * * *", "2024-09-14 10:05:00", "2024-09-14 10:20:00"},
      {"5,,20 * * * *", "2024-09-14 10:20:00", "2024-09-14 11:00:00"},
      {"70-80 * * * *", "2024-09-14 10:20:00", "2024-09-14 10:59:00"},
      {"  0   9 * *  * ", "2024-03-12 08:00:00", "2024-03-12 09:00:00"},
  };
  for (const auto& c : cases) {
    auto got = ws::next_fire_iso(c.cron, local(zone, c.after), zone);
    if (*c.expect == 0) {
      EXPECT_FALSE(got) << c.cron << " after " << c.after << " gave " << got.value_or("");
    } else {
      // Stops before the empty optional would be dereferenced, which also ends the remaining rows
      // for this zone.
      ASSERT_TRUE(got) << c.cron << " after " << c.after;
      EXPECT_EQ(*got, utc(zone, c.expect)) << c.cron << " after " << c.after;
    }
  }
}

// Tokyo stays at +9, while Berlin is at +1 for the March rows and +2 for the September ones.
INSTANTIATE_TEST_SUITE_P(Zones, NextFire, ::testing::Values("Asia/Tokyo", "Europe/Berlin"));

TEST(NextFire, ClockChangesSkipAndRepeatTheHour) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // 2024-03-31: 02:00 jumps to 03:00, so 02:30 does not occur that night.
  EXPECT_EQ(ws::next_fire_iso("30 2 * * *", local(berlin, "2024-03-30 12:00:00"), berlin),
            std::optional<std::string>("2024-04-01T00:30:00+00:00"));
  // 2024-10-27: 03:00 falls back to 02:00, so 02:30 occurs twice, an hour apart in UTC.
  auto first = ws::next_fire_iso("30 2 * * *", local(berlin, "2024-10-26 12:00:00"), berlin);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "2024-10-27T00:30:00+00:00");
  // The start is exactly the first 02:30, so this shows that the start itself is excluded and that
  // the repeated hour fires again.
  auto second = ws::next_fire_iso("30 2 * * *", date::sys_days(date::year{2024} / 10 / 27) + minutes(30), berlin);
  EXPECT_EQ(second, std::optional<std::string>("2024-10-27T01:30:00+00:00"));
}

using testing_support::InZone;

// "ABC-3:30" is a POSIX rule rather than a database name; its sign is reversed, so it means 3:30
// ahead of UTC. A null entry stands for TZ being unset.
TEST(NextFire, TheDefaultZoneIsTheOneTheCLibraryUses) {
  // Every way of naming the zone: the fire time of "0 9 * * *" is nine o'clock on the C
  // library's clock, the one the prompt's date and the time tools show.
  const char* zones[] = {"Asia/Tehran", ":Europe/Berlin", "/usr/share/zoneinfo/Asia/Tokyo", "", "UTC",
                         "ABC-3:30", nullptr};
  const auto after = date::sys_days(date::year{2024} / 9 / 14) + hours(0);
  for (const char* tz : zones) {
    InZone scoped(tz);
    auto got = ws::next_fire_iso("0 9 * * *", after);
    ASSERT_TRUE(got) << (tz ? tz : "(unset)");
    std::istringstream in(*got);
    date::sys_seconds fire;
    in >> date::parse("%FT%T%Ez", fire);
    ASSERT_FALSE(in.fail()) << *got;
    // Converting the instant back with localtime_r uses the C library's own idea of the zone,
    // independent of the date library.
    const std::time_t t = fire.time_since_epoch().count();
    std::tm tm{};
    ASSERT_TRUE(localtime_r(&t, &tm));
    EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, 9 * 60) << (tz ? tz : "(unset)") << " gave " << *got;
  }
  InZone tehran("Asia/Tehran");
  EXPECT_EQ(ws::next_fire_iso("0 9 * * *", after), std::optional<std::string>("2024-09-14T05:30:00+00:00"));
  // Zones are compared by address, since locate_zone returns a pointer into the loaded zone
  // database.
  EXPECT_EQ(ws::local_zone(), date::locate_zone("Asia/Tehran"));
}
