/*
 * Pins the results of the checks and parsers for Iranian identity numbers, phone numbers, postal
 * codes, bills, plates, bank cards and Shebas with fixed literals. The tests call free functions
 * directly on strings and share no state, so they can run in any order. Many inputs repeat one
 * number in several spellings, with separators or with Persian digits, to show that they lead to
 * the same result. Rejected input shows up as false or as an empty optional. Where one function's
 * output feeds another, as a generated Sheba feeds the checksum and the bank lookup, the tests run
 * that chain too.
 */
#include <gtest/gtest.h>

#include "parsitext/validators/bank_card.hpp"
#include "parsitext/validators/bill.hpp"
#include "parsitext/validators/car_plate.hpp"
#include "parsitext/validators/digits.hpp"
#include "parsitext/validators/ids.hpp"
#include "parsitext/validators/phone.hpp"
#include "parsitext/validators/sheba.hpp"

namespace v = parsitext::validators;
using v::phone::Operator;

TEST(Validators, ExtractDigitsAcrossScripts) {
  // Persian, Arabic and ASCII digits come out as ASCII in their original order; everything else is
  // dropped.
  EXPECT_EQ(v::extract_digits("۱۲-٣٤ ab5"), "12345");
  EXPECT_EQ(v::extract_digits(""), "");
}

TEST(Validators, NationalAndLegalIds) {
  struct Case {
    const char* text;
    bool want;
  } national[] = {{"0012345679", true}, {"001-234567-9", true}, {"id 00x12345679!", true},
                  {"۰۰۱۲۳۴۵۶۷۹", true},  {"1111111111", false},  {"0012345678", false},
                  {"012345679", false},  {"00123456790", false}};
  // For 0012345679 the first nine digits, weighted 10 down to 2, sum to 112; 112 mod 11 = 2 and 11
  // - 2 = 9, the last digit. 1111111111 passes the same sum (54 mod 11 = 10, giving 1), so it is
  // refused for its repeated digit. Nine digits are not padded to ten.
  for (const auto& c : national) EXPECT_EQ(v::national_id::validate(c.text), c.want) << c.text;
  EXPECT_EQ(v::national_id::issuance_prefix("0012345679"), "001");
  EXPECT_EQ(v::national_id::issuance_prefix("12"), std::nullopt);

  // The tenth digit plus 2 is added to each of the first ten, which are then weighted 29, 27, 23,
  // 19, 17 twice over: the sum is 575, and 575 mod 11 = 3, the last digit.
  EXPECT_TRUE(v::legal_id::validate("10101010103"));
  EXPECT_FALSE(v::legal_id::validate("10101010104"));
  EXPECT_FALSE(v::legal_id::validate("11111111111"));
  EXPECT_FALSE(v::legal_id::validate("1010101010"));
}

TEST(Validators, MobileNumbersAndOperators) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
    std::optional<Operator> op;
  } cases[] = {
      {"09123456789", "09123456789", Operator::MCI},
      {"+98 912 345 6789", "09123456789", Operator::MCI},
      {"0098-912-345-6789", "09123456789", Operator::MCI},
      {"۰۹۱۲۳۴۵۶۷۸۹", "09123456789", Operator::MCI},
      {"09351234567", "09351234567", Operator::Irancell},
      {"09211234567", "09211234567", Operator::RighTel},
      {"09981234567", "09981234567", Operator::ShatelMobile},
      {"09931234567", "09931234567", Operator::Aptel},
      {"09901234567", "09901234567", Operator::Other},
      {"09001234567", "09001234567", Operator::Other},
      {"9123456789", std::nullopt, std::nullopt},
      // The digit after "98" must be 9; 989023456789 has it and canonicalises to 09023456789.
      {"988123456789", std::nullopt, std::nullopt},
      {"989023456789", "09023456789", Operator::Irancell},
      {"00988123456789", std::nullopt, std::nullopt},
      {"091234567890", std::nullopt, std::nullopt},
  };
  // operator_of gets the raw text, not the canonical form, so it has to accept the same spellings.
  // In this table both results are present or both are empty.
  for (const auto& c : cases) {
    EXPECT_EQ(v::phone::canonicalize(c.text), c.canonical) << c.text;
    EXPECT_EQ(v::phone::operator_of(c.text), c.op) << c.text;
  }
  EXPECT_EQ(v::phone::display_name(Operator::ShatelMobile), "Shatel Mobile");
  EXPECT_EQ(v::phone::persian_name(Operator::Other), "نامشخص");
}

TEST(Validators, LandlinesAndPostalCodes) {
  EXPECT_EQ(v::landline::province("021-12345678"), 0u);
  EXPECT_EQ(v::landline::province_info(0).name_en, "Tehran");
  // Two area codes, 058 and 057, lead to the same province index.
  EXPECT_EQ(v::landline::province("05812345678"), 19u);
  EXPECT_EQ(v::landline::province("05712345678"), 19u);
  EXPECT_EQ(v::landline::province_info(19).name_fa, "خراسان شمالی");
  EXPECT_EQ(v::landline::province("08712345678"), 30u);
  // A mobile number also has eleven digits, so length alone doesn't make a landline. The next two
  // fail on an unknown area code and on ten digits.
  EXPECT_EQ(v::landline::province("09123456789"), std::nullopt);
  EXPECT_EQ(v::landline::province("01012345678"), std::nullopt);
  EXPECT_EQ(v::landline::province("0211234567"), std::nullopt);

  EXPECT_TRUE(v::postal_code::validate("1234567890"));
  EXPECT_TRUE(v::postal_code::validate("12345-67890"));
  EXPECT_TRUE(v::postal_code::validate("1112345678"));  // three in a row is allowed
  // A leading zero is refused, and so are four equal digits in a row, at the start or further in.
  EXPECT_FALSE(v::postal_code::validate("0123456789"));
  EXPECT_FALSE(v::postal_code::validate("1111234567"));
  EXPECT_FALSE(v::postal_code::validate("1234555567"));
  EXPECT_FALSE(v::postal_code::validate("123456789"));
}

TEST(Validators, BillAndPaymentIds) {
  EXPECT_TRUE(v::validate_bill_id("1234560"));
  // The digit before the check digit, here 6, selects the type. A bill id that fails its check has
  // no type.
  EXPECT_EQ(v::bill::bill_type("1234560"), v::bill::BillType::Municipality);
  EXPECT_FALSE(v::validate_bill_id("1234561"));
  EXPECT_FALSE(v::validate_bill_id("12340"));  // five digits are never a bill id
  EXPECT_EQ(v::bill::bill_type("1234561"), std::nullopt);
  // The last two digits are both checks. The inner one covers 10000: 1*6 = 6, and 11 - 6 = 5. The
  // outer one covers the bill id followed by 100005: the sum is 109, 109 mod 11 = 10, and 11 - 10
  // = 1.
  EXPECT_TRUE(v::bill::validate_pay_id("1234560", "1000051"));
  EXPECT_FALSE(v::bill::validate_pay_id("1234560", "1000052"));
  EXPECT_FALSE(v::bill::validate_pay_id("1234560", "1000041"));  // inner check digit wrong
  EXPECT_FALSE(v::bill::validate_pay_id("12345", "1000051"));
  // Check digits of short strings: remainder 0 and 1 keep their value.
  EXPECT_EQ(v::bill::check_digit(""), 0);
  EXPECT_EQ(v::bill::check_digit("123456"), 0);  // 6*2+5*3+4*4+3*5+2*6+1*7 = 77, 77 mod 11 = 0
}

TEST(Validators, CarPlates) {
  v::car_plate::Plate want{U'ب', 12, 345, 67};
  // The letter may stand before the digits as well as among them; display gives one fixed form
  // whatever the spelling was.
  for (const char* t : {"12ب345-67", "12 ب 345 67", "۱۲ب۳۴۵۶۷", "ب1234567", "12ب34567", "12_ب.345 67"}) {
    auto p = v::car_plate::parse(t);
    ASSERT_TRUE(p.has_value()) << t;
    EXPECT_EQ(*p, want) << t;
    EXPECT_EQ(p->display(), "12ب345-67");
  }
  // 12ب3456-7 has the right seven digits but a separator in the wrong place, so counting digits is
  // not enough. Trailing text is refused too.
  for (const char* t : {"12الف345-67", "01ب345-67", "12ب045-67", "12ب345-10", "12ب345", "1234567",
                        "12ب345-67x", "12ب3456-7"})
    EXPECT_FALSE(v::car_plate::parse(t).has_value()) << t;
}

TEST(Validators, BankCards) {
  // Doubling every second digit from the right and adding the digits of each product gives 34 for
  // 603799; the final 6 makes it 40, a multiple of 10.
  EXPECT_TRUE(v::bank_card::luhn_ok("6037990000000006"));
  EXPECT_FALSE(v::bank_card::luhn_ok("6037990000000007"));
  for (const char* t : {"6037990000000006", "6037-9900-0000-0006", "۶۰۳۷۹۹۰۰۰۰۰۰۰۰۰۶"}) {
    auto b = v::bank_card::bank_entry(t);
    ASSERT_TRUE(b.has_value()) << t;
    EXPECT_EQ(b->name_en, "Bank Melli Iran");
    EXPECT_EQ(b->name_fa, "بانک ملی ایران");
  }
  // The prefix is a known bank's, yet a failed Luhn check gives no entry.
  EXPECT_FALSE(v::bank_card::bank_entry("6037990000000007").has_value());
  // 1234567812345670 passes Luhn but its prefix is no Iranian bank.
  EXPECT_TRUE(v::bank_card::valid("1234567812345670"));
  EXPECT_FALSE(v::bank_card::bank_entry("1234567812345670").has_value());
  EXPECT_FALSE(v::bank_card::valid("603799000000006"));
  // Rows later in the table are reached (first match wins, two prefixes for one bank).
  EXPECT_EQ(v::bank_card::bank_entry("6395990000000002")->name_en, "Ghavamin Bank");
}

TEST(Validators, ShebaNumbers) {
  // The account is padded to 18 digits. Bank, type and account followed by 182700 (IR as 18 and
  // 27, then 00) leave 78 mod 97, and 98 - 78 = 20.
  EXPECT_EQ(v::sheba::generate("017", U'0', "123456789"), "IR200170000000000123456789");
  EXPECT_TRUE(v::sheba::iban_checksum_ok("IR200170000000000123456789"));
  EXPECT_EQ(v::sheba::bank_entry("IR200170000000000123456789")->name_en, "Bank Melli Iran");
  EXPECT_EQ(v::sheba::canonicalize("ir 20 0170 0000 0000 0123 4567 89"), "IR200170000000000123456789");
  EXPECT_EQ(v::sheba::canonicalize("IR20-0170-0000-0000-0123-4567-89"), "IR200170000000000123456789");
  EXPECT_EQ(v::sheba::canonicalize("IR۲۰۰۱۷۰۰۰۰۰۰۰۰۰۰۱۲۳۴۵۶۷۸۹"), "IR200170000000000123456789");
  EXPECT_FALSE(v::sheba::iban_checksum_ok("IR200170000000000123456788"));
  EXPECT_EQ(v::sheba::canonicalize("IR2001700000000001234567"), std::nullopt);
  EXPECT_EQ(v::sheba::canonicalize("IR20017000000000012345678I"), std::nullopt);
  // Stray text is an error here, not skipped as in extract_digits.
  EXPECT_EQ(v::sheba::canonicalize("IR200170000000000123456789 x"), std::nullopt);
  EXPECT_EQ(v::sheba::canonicalize("IR2001700000000001234567890"), std::nullopt);

  // generate doesn't need a known bank: the checksum holds, but the lookup finds nothing.
  auto unknown = v::sheba::generate("099", U'0', "1");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(v::sheba::iban_checksum_ok(*unknown));
  EXPECT_FALSE(v::sheba::bank_entry(*unknown).has_value());
  EXPECT_EQ(v::sheba::bank_entry(*v::sheba::generate("070", U'1', "42"))->name_fa, "بانک قرض\u200cالحسنه رسالت");

  EXPECT_EQ(v::sheba::generate("17", U'0', "1"), std::nullopt);
  EXPECT_EQ(v::sheba::generate("017", U'A', "1"), std::nullopt);
  // The type must be an ASCII digit, although canonicalize takes Persian ones. An account of 19
  // digits or none is refused, while "0" is padded to 18 zeros.
  EXPECT_EQ(v::sheba::generate("017", U'۰', "1"), std::nullopt);
  EXPECT_EQ(v::sheba::generate("017", U'0', "1234567890123456789"), std::nullopt);
  EXPECT_EQ(v::sheba::generate("017", U'0', ""), std::nullopt);
  auto zero = v::sheba::generate("017", U'0', "0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->substr(4), "0170" + std::string(18, '0'));
  EXPECT_TRUE(v::sheba::iban_checksum_ok(*zero));
}
