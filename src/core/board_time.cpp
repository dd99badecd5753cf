#include "core/board_time.hpp"

#include <ctime>

#include "core/unicode.hpp"

namespace core::board_time {

namespace {

using Clock = std::chrono::system_clock;

// Reads exactly `n` ASCII digits at `at`.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD" at the start of `s`.
std::optional<Fields> read_date(std::string_view s) {
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return Fields{*y, *m, *d};
}

// "HH:MM" and, when `seconds`, ":SS" at `at`; the position after it.
std::optional<size_t> read_clock(std::string_view s, size_t at, bool seconds, int max_second, Fields& f) {
  auto h = digits(s, at, 2), mi = digits(s, at + 3, 2);
  if (!h || !mi || s[at + 2] != ':' || *h > 23 || *mi > 59) return std::nullopt;
  f.hour = *h;
  f.minute = *mi;
  if (!seconds) return at + 5;
  auto sec = digits(s, at + 6, 2);
  if (!sec || s[at + 5] != ':' || *sec > max_second) return std::nullopt;
  f.second = *sec;
  return at + 8;
}

Clock::time_point from_utc(const Fields& f) {
  using namespace std::chrono;
  auto date = sys_days(year_month_day(year(f.year), month(static_cast<unsigned>(f.month)),
                                      day(static_cast<unsigned>(f.day))));
  return time_point_cast<Clock::duration>(date + hours(f.hour) + minutes(f.minute) + seconds(f.second));
}

// The local zone's offset from UTC at instant `t`, in seconds.
std::optional<long> offset_at(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm.tm_gmtoff;
}

// A local wall-clock time as an instant. The offsets a day before and a day after give the
// candidate instants; the time reads only when exactly one of them shows that wall clock:
// none means it falls into a daylight-saving gap, two mean it lies in a fold and names two
// instants.
std::optional<Clock::time_point> from_local(const Fields& f) {
  const std::time_t wall = Clock::to_time_t(from_utc(f));
  std::optional<std::time_t> found;
  for (std::time_t probe : {wall - 86400, wall + 86400}) {
    auto off = offset_at(probe);
    if (!off) continue;
    const std::time_t candidate = wall - *off;
    auto actual = offset_at(candidate);
    if (!actual || *actual != *off) continue;
    if (found && *found != candidate) return std::nullopt;
    found = candidate;
  }
  if (!found) return std::nullopt;
  return Clock::from_time_t(*found);
}

std::optional<Clock::time_point> rfc3339(std::string_view s) {
  auto f = read_date(s);
  if (!f || s.size() < 20 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  auto at = read_clock(s, 11, true, 60, *f);
  if (!at) return std::nullopt;
  size_t i = *at;
  Clock::duration frac{};
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t nanos = 0, scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
  }
  if (i >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second reads as the next second.
  bool leap_second = f->second == 60;
  if (leap_second) f->second = 59;
  return from_utc(*f) + frac - offset + std::chrono::seconds(leap_second ? 1 : 0);
}


}  // namespace

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) { return rfc3339(text); }

std::optional<Clock::time_point> parse_when(std::string_view text) {
  std::string_view s = core::text::trim(text);
  if (auto t = rfc3339(s)) return t;
  if (s.size() == 10) {
    if (auto f = read_date(s)) return from_local(*f);
    return std::nullopt;
  }
  if (s.size() != 19 && s.size() != 16) return std::nullopt;
  auto f = read_date(s);
  if (!f || s[10] != 'T' || !read_clock(s, 11, s.size() == 19, 59, *f)) return std::nullopt;
  return from_local(*f);
}


}  // namespace core::board_time
