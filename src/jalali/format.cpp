/*
 * Reads and writes Jalali dates against strftime-like formats and holds the Persian names both
 * ways use. parse_internal walks the format and a Cursor over the text side by side, filling the
 * optional fields of a JalaliParsed; JalaliDate::parse_format then demands year, month and day and
 * checks that the date exists. format_internal goes the other way and cannot fail. A directive
 * added to one walk usually needs its counterpart in the other, and one that reads the date must
 * also be listed in is_date_directive.
 */
#include "jalali/format.hpp"

#include <cstdio>

#include "core/unicode.hpp"
#include "jalali/digits.hpp"

namespace jalali {
namespace {

constexpr std::string_view kMonths[12] = {"فروردین", "اردیبهشت", "خرداد", "تیر",
                                          "مرداد",   "شهریور",   "مهر",   "آبان",
                                          "آذر",     "دی",       "بهمن",  "اسفند"};
// Yekshanbeh, seshanbeh and panjshanbeh carry a zero-width non-joiner after their first part.
constexpr std::string_view kWeekdays[7] = {"شنبه",     "یک\u200cشنبه",  "دوشنبه", "سه\u200cشنبه",
                                           "چهارشنبه", "پنج\u200cشنبه", "جمعه"};
// Saturday comes first here and in kWeekdays, matching the index that weekday_index returns.
constexpr std::string_view kInitials[7] = {"ش", "ی", "د", "س", "چ", "پ", "ج"};
constexpr std::string_view kSeasons[4] = {"بهار", "تابستان", "پاییز", "زمستان"};

// Working in code points lets the format and the text be compared one character at a time,
// although Persian letters take several bytes.
std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) out += core::text::next_code_point(s, i);
  return out;
}

std::string pad(int64_t v, int width, char fill = '0') {
  // The width covers the digits only and the sign goes in front, so -5 at width 4 gives "-0005".
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string sign = v < 0 ? "-" : "";
  if (int(digits.size()) < width) digits.insert(0, size_t(width) - digits.size(), fill);
  return sign + digits;
}

bool is_date_directive(char32_t c) {
  return std::u32string_view(U"YymdejBbAaK").find(c) != std::u32string_view::npos;
}

}  // namespace

// The remainder keeps every lookup inside the table: month 13 gives the first name. Month 0 wraps
// as an unsigned number and lands on entry 3, so callers should pass 1-12.
std::string_view persian_month_name(uint32_t month) { return kMonths[(month - 1) % 12]; }
std::string_view persian_weekday_name(unsigned w) { return kWeekdays[w % 7]; }
std::string_view persian_weekday_initial(unsigned w) { return kInitials[w % 7]; }
std::string_view persian_season_name(uint32_t month) { return kSeasons[((month - 1) % 12) / 3]; }

namespace format {

// Reads up to `max_digits` digits and stops early at anything else. No digit at all yields 0
// rather than an error; for a month or day, validation then rejects that 0. ASCII digits suffice
// because parse_internal converts the text first.
uint32_t read_int(Cursor& c, unsigned max_digits) {
  uint32_t v = 0;
  for (unsigned n = 0; n < max_digits && !c.at_end(); ++n) {
    char32_t ch = c.peek();
    if (ch < U'0' || ch > U'9') break;
    v = v * 10 + uint32_t(ch - U'0');
    c.advance();
  }
  return v;
}

std::string read_persian_word(Cursor& c) {
  std::string word;
  while (!c.at_end()) {
    char32_t ch = c.peek();
    // The joiners are let through because they can stand inside a Persian word. Persian digits lie
    // in the same range but are already ASCII by now, so a number ends the word.
    if (!((ch >= 0x0600 && ch <= 0x06FF) || ch == 0x200C || ch == 0x200D)) break;
    core::text::append_utf8(word, ch);
    c.advance();
  }
  return word;
}

core::Status expect_char(Cursor& c) {
  if (c.at_end()) return Error::mismatch(":", "<end of input>");
  if (c.peek() != U':') return Error::mismatch(":", core::text::to_utf8(c.peek()));
  c.advance();
  return {};
}

std::optional<uint32_t> month_from_name(std::string_view word) {
  for (uint32_t m = 0; m < 12; ++m)
    if (kMonths[m] == word) return m + 1;
  return std::nullopt;
}

// Fills only the fields the format names and does not check their ranges; a later directive
// overwrites an earlier one. Validation is left to the caller because the year may come after the
// month or day.
core::Result<JalaliParsed> parse_internal(std::string_view text, std::string_view fmt) {
  Cursor cur(decode(digits::to_latin(text)));
  std::u32string f = decode(fmt);
  JalaliParsed out;
  for (size_t i = 0; i < f.size(); ++i) {
    char32_t fc = f[i];
    if (fc != U'%') {
      if (cur.at_end()) return Error::mismatch(core::text::to_utf8(fc), "<end of input>");
      if (cur.peek() != fc)
        return Error::mismatch(core::text::to_utf8(fc), core::text::to_utf8(cur.peek()));
      cur.advance();
      continue;
    }
    ++i;
    // The no-padding flag changes nothing when reading, since read_int accepts short numbers
    // anyway.
    if (i < f.size() && f[i] == U'-') ++i;
    if (i >= f.size()) return Error::unknown_token(U'%');
    switch (char32_t d = f[i]) {
      // The limit of four digits lets "%Y%m%d" split "14030101" without separators.
      case U'Y': out.year = int32_t(read_int(cur, 4)); break;
      case U'y': {
        uint32_t v = read_int(cur, 2);
        // Two-digit years below 70 belong to the 1400s: 03 is 1403, while 70 is 1370 and 99 is
        // 1399.
        out.year = int32_t(v < 70 ? 1400 + v : 1300 + v);
        break;
      }
      case U'm': out.month = read_int(cur, 2); break;
      case U'd': out.day = read_int(cur, 2); break;
      case U'e':
        while (!cur.at_end() && cur.peek() == U' ') cur.advance();
        out.day = read_int(cur, 2);
        break;
      case U'j': {
        uint32_t n = read_int(cur, 3);
        if (n == 0) {
          // Day of year 0 does not exist; month 0 makes validation reject it.
          out.month = 0, out.day = 0;
        } else if (n > 186) {
          // The first six months fill days 1-186, the rest have 30 days each. Day 187 is 7/1 and
          // day 366 is 12/30, which parse_format accepts only in a leap year.
          out.month = 7 + (n - 187) / 30, out.day = 1 + (n - 187) % 30;
        } else {
          // Subtracting 1 first keeps the last day of a month in that month: day 186 gives 6/31.
          out.month = 1 + (n - 1) / 31, out.day = 1 + (n - 1) % 31;
        }
        break;
      }
      case U'B': {
        std::string word = read_persian_word(cur);
        auto m = month_from_name(word);
        if (!m) return Error::mismatch("Persian month name", word);
        out.month = *m;
        break;
      }
      case U'b': {
        std::string word = read_persian_word(cur);
        auto m = month_from_name(word);
        // The full name is tried first, then the first month in calendar order that begins with
        // the word. This reads back the three-letter form that format_internal writes for %b.
        if (!m) {
          for (uint32_t k = 0; k < 12 && !m; ++k)
            if (kMonths[k].substr(0, word.size()) == word) m = k + 1;
        }
        if (!m) return Error::mismatch("Persian month name", word);
        out.month = *m;
        break;
      }
      case U'A':
      case U'a':
      // Weekday and season words are skipped without being compared with the date.
      case U'K': (void)read_persian_word(cur); break;
      case U'H': out.hour = read_int(cur, 2); break;
      case U'M': out.minute = read_int(cur, 2); break;
      case U'S': out.second = read_int(cur, 2); break;
      case U'T': {
        out.hour = read_int(cur, 2);
        TV_CHECK(expect_char(cur));
        out.minute = read_int(cur, 2);
        TV_CHECK(expect_char(cur));
        out.second = read_int(cur, 2);
        break;
      }
      case U'p':
      case U'P': {
        std::string letters;
        for (int n = 0; n < 2 && !cur.at_end(); ++n) {
          char32_t ch = cur.peek();
          if (!((ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z'))) break;
          letters += char(ch);
          cur.advance();
        }
        // The marker adjusts an hour already read, so it has to follow %H or %T in the format. 3
        // pm becomes 15, 12 am becomes 0, 12 pm stays 12, and an hour already above 12 is left
        // alone.
        if (letters.size() == 2 && out.hour) {
          std::string l = core::text::ascii_lower(letters);
          if (l == "pm" && *out.hour <= 11) *out.hour += 12;
          else if (l == "am" && *out.hour == 12) *out.hour = 0;
        }
        break;
      }
      case U'%':
        if (cur.at_end()) return Error::mismatch("%", "<end of input>");
        if (cur.peek() != U'%') return Error::mismatch("%", core::text::to_utf8(cur.peek()));
        cur.advance();
        break;
      default: return Error::unknown_token(d);
    }
  }
  return out;
}

// Either pointer may be null: directives that need the absent value write nothing, while the
// literal text around them stays. An unknown directive is written out with its percent sign
// instead of being an error, unlike in parse_internal.
std::string format_internal(std::string_view fmt, const JalaliDate* date,
                            const datetime::JalaliDateTime* dt) {
  std::u32string f = decode(fmt);
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != U'%') {
      core::text::append_utf8(out, f[i]);
      continue;
    }
    ++i;
    bool no_pad = false;
    if (i < f.size() && f[i] == U'-') {
      no_pad = true;
      ++i;
    }
    // A format that ends in "%" or "%-" writes a single percent sign.
    if (i >= f.size()) {
      out += '%';
      break;
    }
    char32_t d = f[i];
    // Must stay ahead of the switch, whose date cases dereference `date` without a check of their
    // own.
    if (is_date_directive(d) && !date) continue;
    switch (d) {
      case U'Y': out += pad(date->year, 4); break;
      // The second remainder keeps negative years in 0-99: year -1 gives 99.
      case U'y': out += pad(((int64_t(date->year) % 100) + 100) % 100, 2); break;
      case U'm': out += no_pad ? std::to_string(date->month) : pad(date->month, 2); break;
      case U'd': out += no_pad ? std::to_string(date->day) : pad(date->day, 2); break;
      case U'e': out += pad(date->day, 2, ' '); break;
      case U'j': {
        uint32_t m = date->month, day = date->day;
        // The inverse of %j in parse_internal: 7/1 gives 187 and 12/30 gives 366.
        out += pad(m <= 6 ? 31 * (m - 1) + day : 186 + 30 * (m - 7) + day, 3);
        break;
      }
      case U'B': out += persian_month_name(date->month); break;
      case U'b': {
        std::string_view name = persian_month_name(date->month);
        // Cuts by characters, not bytes, so no Persian letter is split.
        out += core::text::take_chars(name, 3);
        break;
      }
      case U'A': out += persian_weekday_name(weekday_index(*date)); break;
      case U'a': out += persian_weekday_initial(weekday_index(*date)); break;
      case U'K': out += persian_season_name(date->month); break;
      case U'H': if (dt) out += pad(dt->hour, 2); break;
      case U'M': if (dt) out += pad(dt->minute, 2); break;
      case U'S': if (dt) out += pad(dt->second, 2); break;
      case U'T':
        if (dt) out += pad(dt->hour, 2) + ":" + pad(dt->minute, 2) + ":" + pad(dt->second, 2);
        break;
      // Only the marker is written; %H stays on the 24-hour clock.
      case U'p': if (dt) out += dt->hour < 12 ? "AM" : "PM"; break;
      case U'P': if (dt) out += dt->hour < 12 ? "am" : "pm"; break;
      case U'%': out += '%'; break;
      default:
        out += '%';
        core::text::append_utf8(out, d);
    }
  }
  return out;
}

}  // namespace format

core::Result<JalaliDate> JalaliDate::parse_format(std::string_view text, std::string_view fmt) {
  JalaliParsed p = TV_TRY(format::parse_internal(text, fmt));
  // A field the format never set is reported by name, separately from a date that is complete but
  // impossible. %j supplies both month and day. Any time fields that were read are dropped here.
  if (!p.year) return Error::mismatch("year", text);
  if (!p.month) return Error::mismatch("month", text);
  if (!p.day) return Error::mismatch("day", text);
  if (!is_valid(*p.year, *p.month, *p.day)) return Error::invalid_jalali_date(*p.year, *p.month, *p.day);
  return JalaliDate{*p.year, *p.month, *p.day};
}

}  // namespace jalali
