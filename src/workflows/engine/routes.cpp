/*
 * Picks the route "in" or "out" for a node from its settings: by a regular expression over one
 * variable of the run, or by local weekday and time of day. For the time route, wall_now turns the
 * run's clock into wall-clock time, local_now turns that into text, and time_route compares the
 * text.
 */
#include "workflows/engine/routes.hpp"

#include <ctime>

#include <date/tz.h>
#include <re2/re2.h>

#include "core/unicode.hpp"
#include "workflows/scheduler/cron.hpp"

namespace workflows::engine {

namespace {

std::string text_setting(const Node& node, std::string_view key) {
  const Json* v = node.setting(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

struct LocalNow {
  std::string weekday;  // "mon" .. "sun"
  // Zero-padded 24-hour text, so comparing strings orders times correctly.
  std::string hhmm;
};

LocalNow local_now(std::chrono::system_clock::time_point at) {
  static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  char hhmm[8] = {};
  unsigned wd = 0;
  if (const date::time_zone* zone = scheduler::local_zone()) {
    const auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(at));
    const auto day = date::floor<date::days>(local);
    const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
    // Sunday is 0 here as in tm_wday, which is why kDays starts with "sun".
    wd = date::weekday{day}.c_encoding();
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()));
  } else {
    // A TZ rule the zone database does not name: the C library's reading of it.
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    wd = static_cast<unsigned>(tm.tm_wday);
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  }
  return {kDays[wd % 7], hhmm};
}

}  // namespace

// A variable that is unset or not text is matched as an empty string. The pattern may match
// anywhere in the value, and one that does not compile gives "out".
std::string condition_route(const Node& node, const ContextBag& bag) {
  const std::string field = text_setting(node, "field");
  const std::string pattern = text_setting(node, "pattern");
  const Json* v = bag.get(field);
  const std::string value = v && v->is_string() ? v->get<std::string>() : std::string();
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  if (!re.ok()) return "out";
  return RE2::PartialMatch(value, re) ? "in" : "out";
}

// Carries the clock's lead over steady_clock across to system time: a clock set two hours ahead
// yields a wall time two hours later.
std::chrono::system_clock::time_point wall_now(const core::Clock& clock) {
  const auto ahead = clock.now() - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead);
}

std::string time_route(const Node& node, const core::Clock& clock) {
  const LocalNow now = local_now(wall_now(clock));
  // Without a list, every day passes; an empty list lets none pass.
  if (const Json* days = node.setting("days"); days && days->is_array()) {
    bool any = false;
    for (const auto& d : *days) {
      if (!d.is_string()) continue;
      std::string day = d.get<std::string>();
      for (auto& c : day) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A prefix test, so "Monday" and "mon" both match "mon".
      if (day.starts_with(now.weekday)) {
        any = true;
        break;
      }
    }
    if (!any) return "out";
  }
  const std::string window = text_setting(node, "window");
  const size_t dash = window.find('-');
  if (dash == std::string::npos) return "in";
  const std::string_view start = core::text::trim(std::string_view(window).substr(0, dash));
  const std::string_view end = core::text::trim(std::string_view(window).substr(dash + 1));
  const std::string_view t = now.hhmm;
  // Both ends are inclusive: "09:00-17:30" gives "in" at 17:30 and "out" at 17:31.
  return t < start || t > end ? "out" : "in";
}

}  // namespace workflows::engine
