/*
 * Pins the exact wording of the Persian and English date readings, the rules for guessing and
 * parsing a date's calendar, and the text answers of persian_date_convert. Conversion from a
 * NaiveDateTime yields either a value or an error with a kind and message, and
 * jalali_from_datetime folds that error into its line of text. persian_date_convert likewise
 * returns one string for success and failure, so its callers can tell them apart only by the
 * wording.
 */
#include <gtest/gtest.h>

#include <limits>

#include "jalali/date_tools.hpp"
#include "jalali/error.hpp"
#include "jalali/persian.hpp"

using jalali::datetime::JalaliDateTime;
using jalali::datetime::NaiveDateTime;
namespace pt = tools::persian_tools;

TEST(PersianReadings, DateReadingsAndLine) {
  auto [fa, en] = persian::date_readings({1403, 1, 15});
  EXPECT_EQ(fa, "چهارشنبه، ۱۵ فروردین ۱۴۰۳ (بهار)");
  EXPECT_EQ(en, "Wednesday, 15 Farvardin 1403 (Spring)");
  EXPECT_EQ(persian::jalali_date_string({1403, 1, 15}),
            "1403/01/15 — چهارشنبه، ۱۵ فروردین ۱۴۰۳ (بهار) [Wednesday, 15 Farvardin 1403 (Spring)]");
  EXPECT_EQ(persian::date_readings({1403, 10, 1}).second, "Saturday, 1 Dey 1403 (Winter)");
}

TEST(PersianReadings, FromLocalDateTime) {
  // The time of day is one count of seconds: 8 * 3600 + 5 * 60 + 9 = 29109 must come back as
  // 08:05:09.
  NaiveDateTime dt{2024, 4, 3, 8 * 3600 + 5 * 60 + 9, 0};
  EXPECT_EQ(persian::jalali_from_datetime(dt),
            "Jalali (Persian): 1403/01/15 08:05:09 — چهارشنبه، ۱۵ فروردین ۱۴۰۳ (بهار) "
            "[Wednesday, 15 Farvardin 1403 (Spring)]");

  using namespace std::chrono;
  auto t = local_days{year{2024} / April / 3} + hours{23} + minutes{59} + seconds{59} + nanoseconds{7};
  NaiveDateTime from_std = NaiveDateTime::from_local(t);
  auto j = JalaliDateTime::from_naive_datetime(from_std);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, (JalaliDateTime{1403, 1, 15, 23, 59, 59, 7}));

  // A leap second at 23:59:59 is carried as a fraction past one second.
  NaiveDateTime leap{2016, 12, 31, 86399, 1'000'000'000};
  auto bad = JalaliDateTime::from_naive_datetime(leap);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid time 23:59:59");
  EXPECT_EQ(bad.error().kind, int(jalali::ErrorKind::InvalidTime));
  EXPECT_EQ(persian::jalali_from_datetime(leap), "Jalali (Persian): unavailable (invalid time 23:59:59)");

  auto bad_date = JalaliDateTime::from_naive_datetime({2023, 2, 29, 0, 0});
  ASSERT_FALSE(bad_date.ok());
  EXPECT_EQ(bad_date.error().message, "invalid Gregorian date 2023/2/29");
  // 86400 is one past the last second of a day, and 86400 / 3600 gives the hour 24 seen in the
  // message.
  EXPECT_EQ(JalaliDateTime::from_naive_datetime({2024, 4, 3, 86400, 0}).error().message,
            "invalid time 24:00:00");
  // The earliest 32-bit Gregorian year has a Jalali year below the 32-bit range: refused,
  // not wrapped.
  auto too_early = JalaliDateTime::from_naive_datetime({std::numeric_limits<int32_t>::min(), 6, 1, 0, 0});
  ASSERT_FALSE(too_early.ok());
  EXPECT_EQ(too_early.error().kind, int(jalali::ErrorKind::InvalidJalaliDate));
  EXPECT_EQ(too_early.error().message.rfind("invalid Jalali date -21474", 0), 0u) << too_early.error().message;
}

// A leading year of 1403 or 1499 counts as Jalali, 1299 and 1500 do not. Persian letters suffice
// without digits, as in the first word row, while eight Latin digits without a separator are not
// enough.
TEST(DateTools, LooksJalali) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"۱۴۰۳/۰۱/۱۵", true}, {"١٤٠٣", true},        {"2024-04-03", false}, {"1403-01-15", true},
      {"14030115", false},   {"1299/01/01", false}, {"1499/12/29", true},  {"1500/01/01", false},
      {"دیروز", true},       {"15 مهر", true},      {"", false},           {"abc 1403", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::time::looks_jalali(c.text), c.want) << c.text;
}

// Surrounding blanks are dropped, but both separators must be the same and nothing may follow the
// day. Persian digits are refused here. The year 99999 is refused, though 32767 passes through
// persian_date_convert further down.
TEST(DateTools, ParseGregorianAcceptsThreeSeparatorsAndWholeTextOnly) {
  auto g = tools::time::parse_gregorian(" 2024.4.3 ");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (jalali::Ymd{2024, 4, 3}));
  EXPECT_TRUE(tools::time::parse_gregorian("2024/04/03"));
  EXPECT_FALSE(tools::time::parse_gregorian("2024-04-03x"));
  EXPECT_FALSE(tools::time::parse_gregorian("2024-04/03"));
  EXPECT_FALSE(tools::time::parse_gregorian("۲۰۲۴-۰۴-۰۳"));
  EXPECT_FALSE(tools::time::parse_gregorian("99999-01-01"));
  EXPECT_FALSE(tools::time::parse_gregorian("2024-123-01"));
}

// The direction is matched after trimming and without regard to case; an empty or unknown one
// falls back to guessing from the date text. An impossible Jalali day such as 1402/12/30 is
// reported as unparsable, whereas 2023-02-29 is parsed first and then refused as a date. Year 1 is
// padded to 0001, but the long English form prints 622 without padding.
TEST(DateTools, PersianDateConvertAnswers) {
  const std::string to_g = "Jalali 1403/01/15 → Gregorian 2024-04-03 (Wednesday, April 03, 2024)";
  const std::string to_j =
      "Gregorian 2024-04-03 → Jalali 1403/01/15 — چهارشنبه، ۱۵ فروردین ۱۴۰۳ (بهار) "
      "[Wednesday, 15 Farvardin 1403 (Spring)]";
  struct Case {
    const char* date;
    const char* direction;
    std::string want;
  } cases[] = {
      {"۱۴۰۳/۰۱/۱۵", "", to_g},
      {"2024-04-03", "", to_j},
      {"1403-01-15", "", to_g},
      {"15 فروردین 1403", "", to_g},
      {"1403/01/15", "TO_GREGORIAN ", to_g},
      {"  2024-04-03\n", "g2j", to_j},
      {"2024-04-03", "JALALI", to_j},
      {"1403/01/15", "sideways", to_g},
      {"۲۰۲۴-۰۴-۰۳", "g2j",
       "persian_date_convert: could not parse Gregorian date \"۲۰۲۴-۰۴-۰۳\" (try YYYY-MM-DD)."},
      {"1402/12/30", "j2g",
       "persian_date_convert: could not parse Jalali date \"1402/12/30\" (try YYYY/MM/DD, YYYY-MM-DD, "
       "or 'D MonthName YYYY')."},
      {"   ", "j2g", "persian_date_convert: provide a non-empty `date`."},
      {"2023-02-29", "g2j",
       "Invalid Gregorian date \"2023-02-29\": invalid Gregorian date 2023/2/29"},
      {"1348/10/11", "j2g", "Jalali 1348/10/11 → Gregorian 1970-01-01 (Thursday, January 01, 1970)"},
      {"1/1/1", "j2g", "Jalali 0001/01/01 → Gregorian 0622-03-21 (Thursday, March 21, 622)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pt::persian_date_convert(c.date, c.direction), c.want) << c.date << " / " << c.direction;
}

// The numeric form accepts any 32-bit Jalali year; the extremes answer without overflow.
TEST(DateTools, PersianDateConvertAtTheEndsOfTheYearRange) {
  // Comparing the leading digits is enough to catch a 32-bit wrap, which would turn this positive
  // year into a negative one.
  std::string hi = pt::persian_date_convert("2147483647/12/29", "j2g");
  EXPECT_EQ(hi.rfind("Jalali 2147483647/12/29 → Gregorian 2147483", 0), 0u) << hi;
  std::string lo = pt::persian_date_convert("-2147483648/1/1", "j2g");
  EXPECT_EQ(lo.rfind("Jalali -2147483648/01/01 → Gregorian -21474", 0), 0u) << lo;
  // December falls after the Jalali new year, so the difference is 621 years: 32767 - 621 = 32146.
  std::string far = pt::persian_date_convert("32767-12-31", "g2j");
  EXPECT_EQ(far.rfind("Gregorian 32767-12-31 → Jalali 32146/", 0), 0u) << far;
  // The first hyphen is a sign and the other two are separators.
  std::string before = pt::persian_date_convert("-32767-01-01", "g2j");
  EXPECT_EQ(before.rfind("Gregorian -32767-01-01 → Jalali -33", 0), 0u) << before;
}
