#include <gtest/gtest.h>

#include <thread>

#include "parsitext/entity/recognizer.hpp"

using parsitext::entity::Entity;
using parsitext::entity::EntityKind;
using parsitext::entity::EntityRecognizer;

namespace {

// "Kind:text(detail)" per entity, joined with " | ".
std::string summary(std::string_view text) {
  std::string out;
  for (const Entity& e : EntityRecognizer::shared().detect(text)) {
    if (!out.empty()) out += " | ";
    out += std::string(parsitext::entity::display_name(e.kind)) + ":" + e.text;
    if (e.detail) out += "(" + *e.detail + ")";
    EXPECT_EQ(text.substr(e.start, e.end - e.start), e.text);
  }
  return out;
}

}  // namespace

TEST(EntityRecognizer, FindsEachKind) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"سلام دنیا", ""},
      {"شماره ۰۹۱۲۳۴۵۶۷۸۹ است", "PhoneNumber:۰۹۱۲۳۴۵۶۷۸۹(09123456789)"},
      {"call +989123456789 now", "PhoneNumber:+989123456789(09123456789)"},
      {"کارت 6037-9900-0000-0006 ملی", "BankCard:6037-9900-0000-0006(بانک ملی ایران)"},
      {"کارت 6037 9900 0000 0007", ""},
      {"شبا IR200170000000000123456789 است", "IBAN:IR200170000000000123456789(بانک ملی ایران)"},
      {"شبا ir200170000000000123456789 است", ""},
      {"تاریخ 1403/01/15 و", "JalaliDate:1403/01/15"},
      {"روز 15 فروردین 1403 بود", "JalaliDate:15 فروردین 1403"},
      {"روز 1403/13/45", "JalaliDate:1403/13/45"},
      {"قیمت 250 هزار تومان", "MoneyAmount:250 هزار تومان"},
      {"1,200,000 ریال", "MoneyAmount:1,200,000 ریال"},
      {"مبلغ 1200000 دلار", ""},
      {"کد ملی 0012345679", "NationalId:0012345679"},
      {"کد 0012345678", ""},
      {"کدپستی 12345-67890", "PostalCode:12345-67890"},
      {"پلاک 12ب345-67", "CarPlate:12ب345-67"},
      {"ساعت 10:30 صبح", "TimeExpression:ساعت 10:30 صبح"},
      {"نیمه شب می‌آیم", "TimeExpression:نیمه شب"},
      {"ISBN 978-3-16-148410-0", "ISBN:978-3-16-148410-0"},
      {"server 192.168.1.254 up", "IPv4:192.168.1.254"},
      // No address here (256), but the time pattern finds digit pairs around the full stops.
      {"server 192.168.1.256 up", "TimeExpression:92.16 | TimeExpression:1.25"},
      {"سلام @علی_رضا و #تهران۱۴۰۳", "Mention:@علی_رضا | Hashtag:#تهران۱۴۰۳"},
      {"see https://example.com/a?b=1.", "URL:https://example.com/a?b=1"},
      {"آیا https://example.org/x؟", "URL:https://example.org/x"},
      {"mail ali.r+x@mail.example.ir please", "Email:ali.r+x@mail.example.ir"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.text), c.want) << c.text;
}

TEST(EntityRecognizer, OverlapsKeepTheLongestEarliestSpan) {
  // The phone match starts where the money match starts but ends earlier.
  EXPECT_EQ(summary("09123456789 تومان"), "MoneyAmount:09123456789 تومان");
  // Identical spans: the kind collected first (bank card before the ISBN-like digits) wins.
  EXPECT_EQ(summary("6037990000000006"), "BankCard:6037990000000006(بانک ملی ایران)");
  // The ISBN pattern also covers these eleven digits but fails its check.
  EXPECT_EQ(summary("شماره من 09123456789 است"), "PhoneNumber:09123456789(09123456789)");
  // Touching entities are both kept.
  EXPECT_EQ(summary("#a@b"), "Hashtag:#a | Mention:@b");
  // An invalid long match does not hide a valid shorter one: the 16 digits fail Luhn, but
  // the national id inside the text stands on its own word.
  EXPECT_EQ(summary("0012345679 و 1234 5678 9012 3456"), "NationalId:0012345679");
}

TEST(EntityRecognizer, OffsetsAreBytesAndInvalidUtf8IsSkipped) {
  std::string text = "ب 09123456789";
  auto es = EntityRecognizer::shared().detect(text);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].start, 3u);  // "ب" is two bytes, then a space
  EXPECT_EQ(es[0].end, text.size());

  std::string broken = "\xff\xfe 09123456789 \xc3";
  auto bs = EntityRecognizer::shared().detect(broken);
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0].kind, EntityKind::PhoneNumber);
}

TEST(EntityRecognizer, SharedBetweenThreadsAndFreshOnesAgree) {
  const std::string text = "تماس 09351234567 و کارت 6037990000000006 در 1403/01/15";
  EntityRecognizer fresh;
  auto want = fresh.detect(text);
  ASSERT_EQ(want.size(), 3u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (EntityRecognizer::shared().detect(text).size() != want.size()) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EntityRecognizer, IsbnCheck) {
  EXPECT_TRUE(parsitext::entity::validate_isbn("0-306-40615-2"));
  EXPECT_TRUE(parsitext::entity::validate_isbn("080442957X"));
  EXPECT_TRUE(parsitext::entity::validate_isbn("080442957x"));
  EXPECT_FALSE(parsitext::entity::validate_isbn("08044295X7"));
  EXPECT_TRUE(parsitext::entity::validate_isbn("9780306406157"));
  EXPECT_FALSE(parsitext::entity::validate_isbn("9780306406158"));
  EXPECT_FALSE(parsitext::entity::validate_isbn("۹۷۸۰۳۰۶۴۰۶۱۵۷"));  // Persian digits are dropped
  EXPECT_FALSE(parsitext::entity::validate_isbn("12345"));
}
