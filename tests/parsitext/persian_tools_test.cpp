/*
 * Pins the exact text that the three Persian text tools answer with, for recognised entities,
 * script conversion and number validation. Arguments and answers are plain strings, and blank
 * input yields a usage message naming the tool instead of an exception. The validator tool is
 * checked twice: once as a complete answer, then line by line over many values. Changing a label,
 * its padding or an arrow therefore breaks these tests.
 */
#include <gtest/gtest.h>

#include "parsitext/persian_tools.hpp"

namespace pt = tools::persian_tools;

TEST(PersianTools, Entities) {
  EXPECT_EQ(pt::persian_entities(" \t\n"), "persian_entities: provide non-empty `text`.");
  EXPECT_EQ(pt::persian_entities("سلام دنیا"), "No entities recognized.");
  EXPECT_EQ(pt::persian_entities("شماره من 09123456789 است"),
            "Recognized 1 entities:\n- PhoneNumber: \"09123456789\" (09123456789)");
  // The quote before @ keeps this from being an email address, so the recogniser falls back to a
  // mention, which ends at the full stop.
  EXPECT_EQ(pt::persian_entities("  1403/01/15 و \"x\"@y.com  "),
            "Recognized 2 entities:\n- JalaliDate: \"1403/01/15\"\n- Mention: \"@y\"");
}

TEST(PersianTools, Finglish) {
  EXPECT_EQ(pt::persian_finglish("", "latin"), "persian_finglish: provide non-empty `text`.");
  // An empty direction means Persian. The rows below show that the direction is trimmed, ignores
  // case and has the longer forms to_persian and to_latin.
  EXPECT_EQ(pt::persian_finglish(" salam khoobi ", ""), "Persian: سلام خوبی");
  EXPECT_EQ(pt::persian_finglish("salam", "to_persian"), "Persian: سلام");
  EXPECT_EQ(pt::persian_finglish("سلام", " LATIN "), "Latin: slam");
  EXPECT_EQ(pt::persian_finglish("سلام", "to_latin"), "Latin: slam");
  // With both, each conversion runs on the original input, so Latin text passes through the Latin
  // line unchanged.
  EXPECT_EQ(pt::persian_finglish("salam", "both"), "Persian: سلام\nLatin: salam");
}

TEST(PersianTools, ValidatorsOnAPhoneNumber) {
  EXPECT_EQ(pt::persian_validators("  ", ""), "persian_validators: provide a non-empty `value` to validate.");
  // Every validator reports a line even when the value is plainly of another kind, but there is no
  // sheba_generate line for this input.
  EXPECT_EQ(pt::persian_validators(" 09123456789 ", ""),
            "Input: \"09123456789\"\n"
            "- national_id:  invalid\n"
            "- legal_id:     invalid\n"
            "- sheba:        invalid\n"
            "- bank_card:    invalid\n"
            "- phone:        valid → 09123456789 (MCI / همراه اول)\n"
            "- landline:     invalid\n"
            "- postal_code:  invalid\n"
            "- car_plate:    invalid\n"
            "- bill:         invalid");
}

TEST(PersianTools, ValidatorsLines) {
  auto has_line = [](const std::string& answer, const std::string& line) {
    // Adding newlines on both sides makes this a whole-line match, also for the first and last
    // line. "- bank_card:    valid" thus does not match a line that goes on with a bank name,
    // which matters for the card whose bank is not known.
    return ("\n" + answer + "\n").find("\n" + line + "\n") != std::string::npos;
  };
  // In the first rows the value holds bank code, account type and account number, split by spaces
  // or commas. The account is padded to 18 digits: 017, 0 and 000000000123456789 follow the check
  // digits 20. With the account missing, no such line may appear, which is what present = false
  // states. A pay_id is judged together with its bill: 1000051 is valid with 1234560 and invalid
  // with 1234561.
  struct Case {
    const char* value;
    const char* pay_id;
    std::string line;
    bool present;
  } cases[] = {
      {"017 0 123456789", "", "- sheba_generate: IR200170000000000123456789", true},
      {"017,0,123456789", "", "- sheba_generate: IR200170000000000123456789", true},
      {"017 0", "", "- sheba_generate: IR200170000000000123456789", false},
      {"1234560", "1000051", "- bill:         valid bill_id (type: Municipality / شهرداری) [with pay_id: valid]", true},
      {"1234560", "", "- bill:         valid bill_id (type: Municipality / شهرداری)", true},
      {"1234560", "1000052", "- bill:         valid bill_id (type: Municipality / شهرداری) [with pay_id: invalid]", true},
      {"1234561", "1000051", "- bill:         invalid [with pay_id: invalid]", true},
      {"12 ب 345 67", "", "- car_plate:    valid → 12ب345-67", true},
      {"6037990000000006", "", "- bank_card:    valid → بانک ملی ایران", true},
      {"6037990000000006", "", "- national_id:  invalid", true},
      {"6037990000000006", "", "- phone:        invalid", true},
      {"6037990000000006", "", "- postal_code:  invalid", true},
      {"1234567812345670", "", "- bank_card:    valid", true},
      {"0012345679", "", "- national_id:  valid (issuance prefix 001)", true},
      {"10101010103", "", "- legal_id:     valid", true},
      {"021-12345678", "", "- landline:     valid → Tehran (تهران)", true},
      {"01012345678", "", "- landline:     valid", true},
      {"1234567890", "", "- postal_code:  valid", true},
      {"IR20 0170 0000 0000 0123 4567 89", "", "- sheba:        valid → بانک ملی ایران", true},
      {"09981234567", "", "- phone:        valid → 09981234567 (Shatel Mobile / شاتل موبایل)", true},
  };
  for (const auto& c : cases) {
    std::string answer = pt::persian_validators(c.value, c.pay_id);
    EXPECT_EQ(has_line(answer, c.line), c.present) << c.value << "\n" << answer;
  }
}
