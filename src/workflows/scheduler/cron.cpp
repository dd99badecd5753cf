/*
 * Finds the next minute at which a five-field cron expression fires. The text is split on white
 * space, each field becomes a sorted list of allowed numbers, and the search then steps through
 * absolute time, converting each candidate to local time to test it. The zone comes from the
 * caller or the environment, with the C library as the fallback when no zone object is available.
 * Nothing is kept between calls.
 */
#include "workflows/scheduler/cron.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "stores/json_files.hpp"

namespace workflows::scheduler {

namespace {

// An unsigned decimal number of at most 32 bits with an optional leading "+".
std::optional<uint32_t> read_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be digits that fit: "5x" and 4294967296 both give nothing, and parse_field
  // then puts a bound of the field in their place.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, so "5,,10" has three. In the minute field the empty one reads as the
// minimum, giving 0, 5 and 10.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Relies on parse_field leaving the values sorted.
bool CronField::contains(uint32_t v) const { return std::binary_search(values.begin(), values.end(), v); }

// Bad text is not reported: an unreadable single value becomes the minimum, so "x" as the minute
// means 0.
CronField parse_field(std::string_view text, uint32_t min, uint32_t max) {
  CronField f;
  const bool star = text == "*";
  std::vector<uint32_t> listed;
  for (std::string_view part : split(text, ',')) {
    std::string_view range = part;
    uint64_t step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      auto s = read_number(part.substr(slash + 1));
      // A step of 0 or an unreadable one leaves the step at 1; a zero step would keep the loop
      // below from advancing.
      if (s && *s >= 2) step = *s;
    }
    uint64_t lo = 0, hi = 0;
    if (range == "*") {
      lo = min;
      hi = max;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      // A missing side takes the field's bound, so "50-" in minutes is 50 to 59. A reversed range
      // shrinks to its start: "30-10" gives only 30.
      uint64_t start = read_number(range.substr(0, dash)).value_or(min);
      uint64_t end = std::min<uint64_t>(read_number(range.substr(dash + 1)).value_or(max), max);
      hi = std::max(end, start);
      lo = std::min<uint64_t>(start, max);
    } else {
      // A single number is a range of one even with a step, so "5/10" gives only 5. Too large a
      // number is lowered to the maximum.
      lo = hi = std::min<uint64_t>(read_number(range).value_or(min), max);
    }
    // Numbers above the maximum only matter as a mark; numbers below it are at most 60
    // per field, so a huge range never expands one number at a time.
    if (lo > max) {
      f.over_max = true;
      continue;
    }
    for (uint64_t v = lo; v <= hi; v += step) {
      if (v > max) {
        f.over_max = true;
        break;
      }
      listed.push_back(static_cast<uint32_t>(v));
    }
  }
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  f.values = std::move(listed);
  // The count alone is not enough: "0-30" as day of month has 31 values but starts below the
  // minimum. A field such as "0-59" in minutes counts as unrestricted, just like "*".
  const bool full = !f.over_max && f.values.size() == static_cast<size_t>(max - min + 1) &&
                    !f.values.empty() && f.values.front() == min && f.values.back() == max;
  f.any = star || full;
  return f;
}

// A null result means that offsets must come from localtime_r. An empty TZ means UTC, and a
// leading colon is ignored.
const date::time_zone* local_zone() {
  auto utc = [] { return date::locate_zone("UTC"); };
  try {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) return date::current_zone();
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return utc();
    if (name.starts_with('/')) {
      if (name == "/etc/localtime") return date::current_zone();
      const size_t at = name.find("/zoneinfo/");
      if (at == std::string_view::npos) return nullptr;
      // Drops everything through "/zoneinfo/", which is 10 characters:
      // "/usr/share/zoneinfo/Europe/Paris" becomes "Europe/Paris".
      name.remove_prefix(at + 10);
    }
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // No zone database entry: with TZ set, the C library's reading of it stands; without
    // TZ and without /etc/localtime both sides use UTC.
    if (std::getenv("TZ") != nullptr) return nullptr;
    // The UTC lookup needs the zone database too and can throw in turn.
    try {
      return utc();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
}

std::optional<std::string> next_fire_iso(std::string_view cron, std::chrono::system_clock::time_point after,
                                         const date::time_zone* zone) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < cron.size()) {
    while (i < cron.size() && std::isspace(static_cast<unsigned char>(cron[i]))) ++i;
    size_t start = i;
    while (i < cron.size() && !std::isspace(static_cast<unsigned char>(cron[i]))) ++i;
    if (i > start) fields.push_back(cron.substr(start, i - start));
  }
  // Nothing is returned for a wrong number of fields, nor when the search runs out, as with "0 0
  // 31 2 *".
  if (fields.size() != 5) return std::nullopt;
  Cron c{parse_field(fields[0], 0, 59), parse_field(fields[1], 0, 23), parse_field(fields[2], 1, 31),
         parse_field(fields[3], 1, 12), parse_field(fields[4], 0, 6)};
  if (zone == nullptr) zone = local_zone();

  using namespace std::chrono;
  // Starting a minute later keeps the result strictly after `after`, whose seconds are carried
  // along.
  auto candidate = time_point_cast<nanoseconds>(after) + minutes(1);
  // The zone's offset holds over a whole span; it is looked up again only when the
  // candidate leaves that span, so the search is plain arithmetic per minute. Without a
  // zone the C library gives the offset of each minute.
  date::sys_info info{};
  bool have_info = false;
  auto offset_at = [&](date::sys_seconds secs) -> seconds {
    if (zone == nullptr) {
      const std::time_t t = secs.time_since_epoch().count();
      std::tm tm{};
      if (localtime_r(&t, &tm) == nullptr) return seconds(0);
      return seconds(tm.tm_gmtoff);
    }
    if (!have_info || secs < info.begin || secs >= info.end) {
      info = zone->get_info(secs);
      have_info = true;
    }
    return info.offset;
  };
  // Steps are in absolute time. A local time skipped by a clock change has no match that day, and
  // a repeated one can match twice.
  for (int64_t n = 0; n < kSearchMinutes; ++n, candidate += minutes(1)) {
    auto secs = floor<seconds>(candidate);
    auto local = secs + offset_at(secs);
    auto day = floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss hms{local - day};
    const uint32_t dom = static_cast<unsigned>(ymd.day());
    const uint32_t dow = date::weekday{day}.c_encoding();
    bool day_ok;
    // When both day fields are restricted, either one is enough: "0 9 13 * 5" fires on the 13th
    // and on Fridays. When one is unrestricted, the other decides alone.
    if (c.day_of_month.any) day_ok = c.day_of_week.any || c.day_of_week.contains(dow);
    else if (c.day_of_week.any) day_ok = c.day_of_month.contains(dom);
    else day_ok = c.day_of_month.contains(dom) || c.day_of_week.contains(dow);
    if (!day_ok) continue;
    if (!c.month.contains(static_cast<unsigned>(ymd.month()))) continue;
    if (!c.hour.contains(static_cast<uint32_t>(hms.hours().count()))) continue;
    if (!c.minute.contains(static_cast<uint32_t>(hms.minutes().count()))) continue;
    // The local offset served only for matching; the result is formatted from the absolute
    // instant.
    return stores::format_iso(candidate.time_since_epoch().count());
  }
  return std::nullopt;
}

}  // namespace workflows::scheduler
