// Five-field cron expressions (minute, hour, day of month, month, day of week) and the next
// instant at which one matches, judged on the wall clock of a time zone. The parser never
// refuses a field: unreadable text falls back to fixed defaults, so an odd expression gives
// odd fire times rather than an error; only a wrong number of fields gives no fire time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date { class time_zone; }

namespace workflows::scheduler {

// One parsed field. `values` keeps the listed numbers up to the field's maximum, ascending
// and without duplicates; a listed number above the maximum never matches and is only
// remembered in `over_max`.
struct CronField {
  std::vector<uint32_t> values;
  bool any = false;
  bool over_max = false;

  bool contains(uint32_t v) const;
};

struct Cron {
  CronField minute, hour, day_of_month, month, day_of_week;
};

CronField parse_field(std::string_view text, uint32_t min, uint32_t max);

// Minutes examined at most after `after` (366 days).
inline constexpr int64_t kSearchMinutes = 527040;

// The program's local zone, read the way the C library reads it, so that fire times agree
// with every other local time the program shows: `TZ` when it is set (a zone name, with or
// without a leading ':' or as a path under a zoneinfo folder; empty means UTC), else
// /etc/localtime, else UTC. Null when `TZ` holds a rule the zone database does not name
// (such as "ABC-3:30"): the C library's own conversion then stands for the zone.
const date::time_zone* local_zone();

// The first instant `after` + n minutes (n >= 1) whose wall-clock time in `zone` matches
// `cron`, as RFC 3339 text in UTC; nullopt when the text is not five fields or nothing
// matches within the search window. A null zone means the program's local zone.
std::optional<std::string> next_fire_iso(std::string_view cron, std::chrono::system_clock::time_point after,
                                         const date::time_zone* zone = nullptr);

}  // namespace workflows::scheduler
