/*
 * Pins two parts of the workflow engine: how a bag of variables is seeded, read and substituted
 * into templates, and how condition and time routes choose between "in" and "out". Small helpers
 * turn JSON literals into bags and nodes, which go straight to the engine functions with no
 * workflow run around them. Time cases combine two inputs that must agree: a manual clock that
 * fixes the instant, and an InZone guard that fixes the zone in which time_route reads it. The
 * guard therefore has to be alive when time_route is called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <date/tz.h>

#include "core/clock.hpp"
#include "test_support.hpp"
#include "workflows/engine/context_bag.hpp"
#include "workflows/engine/routes.hpp"

namespace wf = workflows;
namespace eng = workflows::engine;
using core::json::Json;
using namespace std::chrono_literals;

namespace {

// Accepts a JSON value of whatever type, not just an object: seeding from an array or a string
// gives a bag without variables, which SeedGetSet relies on.
eng::ContextBag bag_of(Json vars) { return eng::ContextBag::seed(std::move(vars)); }

// The kind defaults to the condition route, so time tests have to pass "route.time" themselves.
// `extra` may be null, which the condition table uses for a node without settings.
wf::Node node_with(Json extra, const char* kind = "route.condition") {
  wf::Node n;
  n.id = "r";
  n.kind = kind;
  n.extra = std::move(extra);
  return n;
}

// A manual clock whose wall-clock reading (eng::wall_now) is `local` in Europe/Berlin.
std::shared_ptr<core::ManualClock> berlin_clock(date::local_seconds local) {
  // to_sys without a choose argument throws for a local time that is skipped or occurs twice, so
  // `local` must name exactly one instant. The March 3 to 5 dates used with it do.
  const auto wall = date::locate_zone("Europe/Berlin")->to_sys(local);
  // ManualClock starts from a steady time point, which has no calendar meaning. The wanted wall
  // time is therefore expressed as a distance from the real system time and added to the real
  // steady time.
  const auto offset = wall - std::chrono::system_clock::now();
  return std::make_shared<core::ManualClock>(std::chrono::steady_clock::now() +
                                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset));
}

// 2025-03-03 was a Monday; 2025-03-30 the Sunday on which Berlin's clocks went forward at 02:00.
date::local_seconds at(date::year_month_day day, std::chrono::seconds time_of_day) {
  // The sum carries no zone. It becomes an instant when berlin_clock, or the caller, resolves it
  // through a time zone.
  return date::local_days{day} + time_of_day;
}

}  // namespace

TEST(ContextBagTest, SeedGetSet) {
  auto bag = bag_of({{"text", "hi"}, {"n", 3}});
  ASSERT_TRUE(bag.get("text"));
  EXPECT_EQ(*bag.get("text"), "hi");
  EXPECT_EQ(*bag.get("n"), 3);
  EXPECT_EQ(bag.vars().size(), 2u);
  EXPECT_TRUE(bag_of(Json::array({1, 2})).vars().empty());
  EXPECT_TRUE(bag_of("text").vars().empty());
  // Setting an existing name replaces its value and may change its type, here from a number to a
  // string.
  bag.set("n", "four");
  EXPECT_EQ(*bag.get("n"), "four");
  // A name that is not set gives a null pointer. That differs from a variable holding JSON null,
  // which exists and substitutes as the text "null".
  EXPECT_EQ(bag.get("missing"), nullptr);
}

// Strings are inserted as they are and other values as compact JSON, while an unset name inserts
// nothing. A name runs from "${" to the first "}" and is trimmed of blanks, so in "${a${b}" the
// name is "a${b". An empty name leaves "${}" as text. Names are looked up whole: "x.result" finds
// the variable with that dotted name and gives "dotted", not the nested "result" inside "x".
TEST(ContextBagTest, SubstitutionTable) {
  const auto bag = bag_of({{"name", "Ana"},
                           {"n", 3},
                           {"pi", 3.5},
                           {"list", Json::array({"a", "b"})},
                           {"obj", {{"k", true}}},
                           {"nothing", nullptr},
                           {"a", "${b}"},
                           {"b", "B"},
                           {"x.result", "dotted"},
                           {"x", {{"result", "nested"}}}});
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"Hello ${name}!", "Hello Ana!"},
      {"Hello ${unset}!", "Hello !"},
      {"Hello ${  name \t}!", "Hello Ana!"},
      {"${}", "${}"},
      {"a ${} b ${name}", "a ${} b Ana"},
      {"$name and {name} and $ {name}", "$name and {name} and $ {name}"},
      {"${n}/${pi}", "3/3.5"},
      {"${list}", R"(["a","b"])"},
      {"${obj}", R"({"k":true})"},
      {"${nothing}", "null"},
      {"${a}", "${b}"},  // inserted text is not scanned again
      {"${x.result}", "dotted"},
      {"unclosed ${name", "unclosed ${name"},
      {"${name}${name}", "AnaAna"},
      {"$${name}", "$Ana"},
      {"${a${b}", ""},  // the name "a${b" is not set
      {"${}}${name}", "${}}Ana"},
      {"no placeholder at all", "no placeholder at all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bag.substitute(c.tmpl), c.want) << c.tmpl;
}

// Substitution reaches string values at any depth of lists and objects. Object keys are left
// alone, so the key "${a}" survives while the value "x${a}" below it becomes "xA". Numbers,
// booleans and null keep their type.
TEST(ContextBagTest, SubstituteValueWalksNestedValues) {
  const auto bag = bag_of({{"peer", "42"}, {"a", "A"}});
  const Json in = {{"to", "${peer}"}, {"n", 5}, {"list", Json::array({"${a}", 1, Json::array({"${peer}!"})})},
                   {"${a}", {{"deep", "x${a}"}, {"flag", false}, {"none", nullptr}}}};
  const Json out = eng::substitute_value(bag, in);
  // Comparing the dumped text also pins the order of the keys, which must stay that of the input.
  EXPECT_EQ(core::json::dump_compact(out),
            R"({"to":"42","n":5,"list":["A",1,["42!"]],"${a}":{"deep":"xA","flag":false,"none":null}})");
  // The value passed in may itself be a plain string or number rather than a container.
  EXPECT_EQ(eng::substitute_value(bag, Json("${a}")), "A");
  EXPECT_EQ(eng::substitute_value(bag, Json(7)), 7);
}

// A variable that is missing or not a string is matched as empty text: n = 5 fails "5" but passes
// "^$". The pattern may match anywhere in the text, so "(?i)YES" finds "oh yes". A pattern that
// does not compile routes "out" instead of raising an error, and a missing pattern matches
// everything.
TEST(RoutesTest, ConditionTable) {
  struct Case {
    Json extra;
    Json vars;
    const char* want;
  } cases[] = {
      {{{"field", "lang"}, {"pattern", "^fa"}}, {{"lang", "fa-IR"}}, "in"},
      {{{"field", "lang"}, {"pattern", "^fa"}}, {{"lang", "en"}}, "out"},
      {{{"field", "lang"}, {"pattern", "^fa"}}, Json::object(), "out"},
      {{{"field", "lang"}, {"pattern", ""}}, Json::object(), "in"},
      {{{"field", "lang"}}, {{"lang", "anything"}}, "in"},
      {{{"field", "n"}, {"pattern", "5"}}, {{"n", 5}}, "out"},  // a number is not text here
      {{{"field", "n"}, {"pattern", "^$"}}, {{"n", 5}}, "in"},
      {{{"field", "t"}, {"pattern", "("}}, {{"t", "("}}, "out"},  // does not compile
      {{{"field", "t"}, {"pattern", "(?i)YES"}}, {{"t", "oh yes"}}, "in"},
      {{{"field", "t"}, {"pattern", 5}}, {{"t", "x"}}, "in"},  // a non-string pattern is the empty one
      {Json(nullptr), {{"t", "x"}}, "in"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eng::condition_route(node_with(c.extra), bag_of(c.vars)), c.want) << c.extra.dump() << c.vars.dump();
}

// A node with both settings needs both to hold: Monday at 20:00 passes the days but not the
// window, so it goes "out". Day names match in either case, in full or as three letters. Windows
// are compared as "HH:MM" text with both ends included, so 17:00:30 still reads "17:00" and
// passes, while 17:01:30 does not. A window without a dash sets no limit.
TEST(RoutesTest, TimeTableInBerlin) {
  // berlin_clock fixes only the instant; the weekday and the minute come from this zone when
  // time_route runs.
  testing_support::InZone zone("Europe/Berlin");
  using date::March;
  const auto monday = date::year_month_day{date::year{2025} / March / 3};
  const auto tuesday = date::year_month_day{date::year{2025} / March / 4};
  const auto wednesday = date::year_month_day{date::year{2025} / March / 5};
  struct Case {
    Json extra;
    date::year_month_day day;
    std::chrono::seconds time;
    const char* want;
  } cases[] = {
      {{{"days", Json::array({"Monday", "WED"})}}, monday, 10h, "in"},
      {{{"days", Json::array({"Monday", "WED"})}}, wednesday, 10h, "in"},
      {{{"days", Json::array({"Monday", "WED"})}}, tuesday, 10h, "out"},
      {{{"days", Json::array({"mo", 1, "tuesday"})}}, monday, 10h, "out"},  // too short, not text, another day
      {{{"days", Json::array()}}, monday, 10h, "out"},
      {{{"days", Json::array()}}, tuesday, 10h, "out"},
      {{{"days", "mon"}}, tuesday, 10h, "in"},  // not a list: every day passes
      {{{"window", "09:00-17:00"}}, monday, 8h + 59min + 30s, "out"},
      {{{"window", "09:00-17:00"}}, monday, 9h + 30s, "in"},
      {{{"window", "09:00-17:00"}}, monday, 17h + 30s, "in"},
      {{{"window", "09:00-17:00"}}, monday, 17h + 1min + 30s, "out"},
      {{{"window", " 09:00 - 17:00 "}}, monday, 12h, "in"},
      {{{"window", "22:00-06:00"}}, monday, 23h, "out"},  // no wrap past midnight
      {{{"window", "22:00-06:00"}}, monday, 3h, "out"},
      {{{"window", "9:00-17:00"}}, monday, 10h, "out"},  // "10:00" sorts before "9:00"
      {{{"window", "09:00"}}, monday, 3h, "in"},
      {{{"days", Json::array({"mon"})}, {"window", "09:00-17:00"}}, monday, 20h, "out"},
      {Json::object(), tuesday, 3h, "in"},
  };
  for (const auto& c : cases) {
    // The half minutes in the table keep the reading away from a minute boundary, where the tiny
    // gap between the two now() calls in berlin_clock could change the result.
    auto clock = berlin_clock(at(c.day, c.time));
    EXPECT_EQ(eng::time_route(node_with(c.extra, "route.time"), *clock), c.want)
        << c.extra.dump() << " at " << date::format("%F %T", at(c.day, c.time));
  }
}

TEST(RoutesTest, TimeFollowsTheClockOverTheNightClocksGoForward) {
  testing_support::InZone zone("Europe/Berlin");
  // 00:59:30 UTC on 2025-03-30 is 01:59 in Berlin; a minute later it is 03:00 (CEST).
  const auto wall = date::sys_days{date::year{2025} / date::March / 30} + 59min + 30s;
  // The same shift as in berlin_clock, but starting from a UTC instant, so no local time has to be
  // resolved next to the clock change.
  auto clock = std::make_shared<core::ManualClock>(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - std::chrono::system_clock::now()));
  // This window would still hold 02:00:30 if the hour existed, so the later "out" depends on the
  // jump being honoured.
  const auto before = node_with({{"days", Json::array({"sun"})}, {"window", "01:00-02:30"}}, "route.time");
  // Both ends count, so this window covers exactly the one minute 03:00.
  const auto after = node_with({{"days", Json::array({"sun"})}, {"window", "03:00-03:00"}}, "route.time");
  EXPECT_EQ(eng::time_route(before, *clock), "in");
  EXPECT_EQ(eng::time_route(after, *clock), "out");
  // Moves the clock to 01:00:30 UTC, which is 03:00:30 in Berlin.
  clock->advance(1min);
  EXPECT_EQ(eng::time_route(before, *clock), "out");  // 02:00 to 02:59 never happened
  EXPECT_EQ(eng::time_route(after, *clock), "in");
}

TEST(RoutesTest, TimeReadsTheZoneFromTZ) {
  // The same instant is Monday 23:30 in Berlin and already Tuesday in Tokyo.
  const auto wall = date::locate_zone("Europe/Berlin")->to_sys(at(date::year{2025} / date::March / 3, 23h + 30min));
  // The clock holds 22:30 UTC, which is 07:30 on Tuesday in Tokyo. Both blocks below use this one
  // clock, so only the zone can change the answer.
  auto clock = std::make_shared<core::ManualClock>(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - std::chrono::system_clock::now()));
  const auto monday_only = node_with({{"days", Json::array({"mon"})}}, "route.time");
  {
    testing_support::InZone zone("Europe/Berlin");
    EXPECT_EQ(eng::time_route(monday_only, *clock), "in");
  }
  {
    testing_support::InZone zone("Asia/Tokyo");
    EXPECT_EQ(eng::time_route(monday_only, *clock), "out");
  }
}
