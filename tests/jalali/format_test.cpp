/*
 * Covers digit conversion between scripts, reading dates with and without a format, and writing
 * them with format_internal. The parse tests turn a result into text with show and build the
 * expected failure with err, so one table column holds dates and errors alike. Reading and writing
 * differ on purpose-built edge rows: an unknown directive is an error when parsing but is copied
 * out when formatting, and text left over after the last directive is ignored.
 */
#include <gtest/gtest.h>

#include "jalali/digits.hpp"
#include "jalali/format.hpp"
#include "jalali/parse.hpp"

using jalali::ErrorKind;
using jalali::JalaliDate;

namespace {

// Includes the numeric error kind, so a right message under a wrong kind still fails. Dates are
// printed without padding.
std::string show(const core::Result<JalaliDate>& r) {
  if (!r) return "error " + std::to_string(r.error().kind) + ": " + r.error().message;
  return std::to_string(r->year) + "/" + std::to_string(r->month) + "/" + std::to_string(r->day);
}

// Must build its text exactly as show does, or the error rows can never match.
std::string err(ErrorKind k, const std::string& msg) { return "error " + std::to_string(int(k)) + ": " + msg; }

}  // namespace

// Persian and Arabic-Indic digits are both recognised, even mixed in one text; letters and
// separators pass through unchanged.
TEST(JalaliDigits, ConvertBetweenScripts) {
  EXPECT_EQ(jalali::digits::to_latin("۱۴۰۳/٠١/15 x"), "1403/01/15 x");
  EXPECT_EQ(jalali::digits::to_persian("1403-١-5a"), "۱۴۰۳-۱-۵a");
}

// Blanks around the parts and plus signs are accepted, but only the year may be negative. Text
// that does not yield three fitting numbers is Unparsable, such as a year of 2147483648, while
// 1403/13/01 yields numbers and fails later as InvalidJalaliDate. An invisible joiner is escaped
// in the message so that it can be seen.
TEST(JalaliParse, FromStringTable) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"1403/01/15", "1403/1/15"},
      {"۱۴۰۳/۰۱/۱۵", "1403/1/15"},
      {"١٤٠٣-١-١٥", "1403/1/15"},
      {" 1403 / 1 / 15 ", "1403/1/15"},
      {"+1403/+1/+15", "1403/1/15"},
      {"-5/1/1", "-5/1/1"},
      {"1403.01.15", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403.01.15\"")},
      {"1403 01 15", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403 01 15\"")},
      {"1403/01", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403/01\"")},
      {"1403/1/2/3", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403/1/2/3\"")},
      {"1403/-1/2", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403/-1/2\"")},
      {"2147483648/1/1", err(ErrorKind::Unparsable, "could not parse Jalali date from \"2147483648/1/1\"")},
      {"1403/1/\u200c", err(ErrorKind::Unparsable, "could not parse Jalali date from \"1403/1/\\u{200c}\"")},
      {"1403/13/01", err(ErrorKind::InvalidJalaliDate, "invalid Jalali date 1403/13/1")},
      {"1402/12/30", err(ErrorKind::InvalidJalaliDate, "invalid Jalali date 1402/12/30")},
      {"1403/12/30", "1403/12/30"},
      {"2147483647/12/29", "2147483647/12/29"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(JalaliDate::from_string(c.text)), c.want) << c.text;
}

// %d takes at most two digits, so reading 1403 as a day gives 14 and the remaining 03 is ignored.
// %j splits the day number at 186, the length of six 31-day months: 187 is 7/1, and 366 is 12/30,
// which only a leap year has. An empty month text matches the first month, which is how "1403 2"
// with %b%d becomes 1403/1/2. Two-digit years land in different centuries, 03 in 1403 and 99 in
// 1399.
TEST(JalaliParse, AgainstFormatTable) {
  struct Case {
    const char* text;
    const char* format;
    std::string want;
  } cases[] = {
      {"15 فروردین 1403", "%d %B %Y", "1403/1/15"},
      {"15 فروردین 1403", "%Y %B %d", "15/1/14"},
      {"1403-01-15", "%Y/%m/%d", err(ErrorKind::Mismatch, "parse mismatch: expected /, found \"-\"")},
      {"15 فروردين 1403", "%d %B %Y",
       err(ErrorKind::Mismatch, "parse mismatch: expected Persian month name, found \"فروردين\"")},
      {"1403", "%Y", err(ErrorKind::Mismatch, "parse mismatch: expected month, found \"1403\"")},
      {"1403/01", "%Y/%m", err(ErrorKind::Mismatch, "parse mismatch: expected day, found \"1403/01\"")},
      {"1403/01/15", "%Q", err(ErrorKind::UnknownToken, "unknown format token %Q")},
      {"1403/01/15 x", "%Y/%m/%d %", err(ErrorKind::UnknownToken, "unknown format token %%")},
      {"1403/01/15", "%Y/%m/%d%-", err(ErrorKind::UnknownToken, "unknown format token %%")},
      {"1403/01/15 and more", "%Y/%m/%d", "1403/1/15"},
      {"1403/01", "%Y/%m/%d", err(ErrorKind::Mismatch, "parse mismatch: expected /, found \"<end of input>\"")},
      {"03 1 1", "%y %m %d", "1403/1/1"},
      {"99 1 1", "%y %m %d", "1399/1/1"},
      {"1403 187", "%Y %j", "1403/7/1"},
      {"1403 186", "%Y %j", "1403/6/31"},
      {"1403 366", "%Y %j", "1403/12/30"},
      {"1402 366", "%Y %j", err(ErrorKind::InvalidJalaliDate, "invalid Jalali date 1402/12/30")},
      {"1403 367", "%Y %j", err(ErrorKind::InvalidJalaliDate, "invalid Jalali date 1403/13/1")},
      {"1403 0", "%Y %j", err(ErrorKind::InvalidJalaliDate, "invalid Jalali date 1403/0/0")},
      {"1403 فرو 2", "%Y %b %d", "1403/1/2"},
      {"1403 م 2", "%Y %b %d", "1403/5/2"},
      {"1403 2", "%Y %b%d", "1403/1/2"},
      {"1403 دی 2", "%Y %b %d", "1403/10/2"},
      {"1403   5/1", "%Y%e/%m", "1403/1/5"},
      {"چهارشنبه ۱۵ فروردین ۱۴۰۳", "%A %-d %B %Y", "1403/1/15"},
      {"1403/01/15 12:30:05", "%Y/%m/%d %T", "1403/1/15"},
      {"1403/01/15 12-30", "%Y/%m/%d %T", err(ErrorKind::Mismatch, "parse mismatch: expected :, found \"-\"")},
      {"1403%01%15", "%Y%%%m%%%d", "1403/1/15"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(JalaliDate::parse_format(c.text, c.format)), c.want) << c.text << " with " << c.format;
}

// A pm marker adds 12 except to 12 itself, and am turns 12 into 0. A marker that is not
// recognised, such as a lone p, leaves the hour as read.
TEST(JalaliParse, TwelveHourClock) {
  struct Case {
    const char* text;
    uint32_t hour;
  } cases[] = {{"01 pm", 13}, {"11 PM", 23}, {"12 pm", 12}, {"12 am", 0}, {"12 AM", 0},
               {"05 am", 5},  {"05 p", 5},   {"05 xm", 5}, {"12 Am", 0}};
  for (const auto& c : cases) {
    auto r = jalali::format::parse_internal(c.text, "%H %p");
    ASSERT_TRUE(r.ok()) << r.error().message;
    // 99 is no real hour, so a missing field fails the comparison and cannot pass as midnight.
    EXPECT_EQ(r->hour.value_or(99), c.hour) << c.text;
  }
  // Without an hour read first the letters change nothing and no hour appears.
  auto r = jalali::format::parse_internal("pm", "%p");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->hour.has_value());
  // read_int leaves a field present with value 0 when no digit follows.
  auto z = jalali::format::parse_internal("x", "%H");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->hour.value_or(99), 0u);
}

// A null date or time makes its directives write nothing, so "[%Y %H]" with neither leaves only
// the blank between the brackets. An unknown directive is copied out without its hyphen, and a
// lone percent sign at the end is kept.
TEST(JalaliFormat, WritesDirectives) {
  JalaliDate d{1403, 1, 15};
  jalali::datetime::JalaliDateTime t{1403, 1, 15, 13, 5, 9, 0};
  jalali::datetime::JalaliDateTime midnight{1403, 1, 15, 0, 0, 0, 0};
  struct Case {
    const char* format;
    const JalaliDate* date;
    const jalali::datetime::JalaliDateTime* dt;
    const char* want;
  } cases[] = {
      {"%A %d %B %Y", &d, nullptr, "چهارشنبه 15 فروردین 1403"},
      {"%-d/%-m/%y", &d, nullptr, "15/1/03"},
      {"%j", &d, nullptr, "015"},
      {"%b", &d, nullptr, "فرو"},
      {"%K", &d, nullptr, "بهار"},
      {"%a|%e|%m", &d, nullptr, "چ|15|01"},
      {"%Z", &d, nullptr, "%Z"},
      {"%-Z", &d, nullptr, "%Z"},
      {"100%%", &d, nullptr, "100%"},
      {"end%", &d, nullptr, "end%"},
      {"end%-", &d, nullptr, "end%"},
      {"%H:%M:%S %p %P", &d, &t, "13:05:09 PM pm"},
      {"%T", &d, &t, "13:05:09"},
      {"%p", &d, &midnight, "AM"},
      {"[%Y %H]", nullptr, nullptr, "[ ]"},
      {"%Y/%m/%d %H", &d, nullptr, "1403/01/15 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jalali::format::format_internal(c.format, c.date, c.dt), c.want) << c.format;

  JalaliDate dey{1403, 10, 5}, mehr{1403, 7, 1}, neg{-5, 12, 29}, y2k{1400, 12, 1};
  // %e pads with a blank, hence two blanks before the 5. The day number is 6 * 31 + 3 * 30 + 5 =
  // 281.
  EXPECT_EQ(jalali::format::format_internal("%b %e %j", &dey, nullptr), "دی  5 281");
  EXPECT_EQ(jalali::format::format_internal("%j %K", &mehr, nullptr), "187 پاییز");
  // The year is padded to four digits after its sign, and the two-digit form is never negative: -5
  // becomes 95.
  EXPECT_EQ(jalali::format::format_internal("%Y %y", &neg, nullptr), "-0005 95");
  EXPECT_EQ(jalali::format::format_internal("%y %K", &y2k, nullptr), "00 زمستان");
}

TEST(JalaliFormat, WeekdayNamesKeepTheirJoiners) {
  // 1403/01/12 is a Sunday, 1403/01/14 a Tuesday, 1403/01/16 a Thursday.
  JalaliDate sun{1403, 1, 12}, tue{1403, 1, 14}, thu{1403, 1, 16}, mon{1403, 1, 13};
  // The name holds a zero-width non-joiner, written as an escape because it cannot be seen in the
  // source. Monday's name below has none.
  EXPECT_EQ(jalali::format::format_internal("%A", &sun, nullptr), "یک\u200cشنبه");
  EXPECT_EQ(jalali::format::format_internal("%A", &tue, nullptr), "سه\u200cشنبه");
  EXPECT_EQ(jalali::format::format_internal("%A", &thu, nullptr), "پنج\u200cشنبه");
  EXPECT_EQ(jalali::format::format_internal("%A", &mon, nullptr), "دوشنبه");
}
