/*
 * Validates bill and payment ids with one shared check-digit routine and derives the bill type
 * from a valid id. validate_bill_id tests a bill id alone, while validate_pay_id ties a payment id
 * to a bill id by running the routine over both joined.
 */
#include "parsitext/validators/bill.hpp"

#include <string>

#include "parsitext/validators/digits.hpp"

namespace parsitext::validators {

namespace bill {

std::string_view display_name(BillType t) {
  switch (t) {
    case BillType::Water: return "Water";
    case BillType::Electricity: return "Electricity";
    case BillType::Gas: return "Gas";
    case BillType::Phone: return "Phone";
    case BillType::Mobile: return "Mobile";
    case BillType::Municipality: return "Municipality";
    case BillType::Tax: return "Tax";
    case BillType::DrivingFine: return "DrivingFine";
    // Other leaves the switch for the shared return, where a type without a case of its own would
    // also end up.
    case BillType::Other: break;
  }
  return "Other";
}

std::string_view persian_name(BillType t) {
  switch (t) {
    case BillType::Water: return "آب";
    case BillType::Electricity: return "برق";
    case BillType::Gas: return "گاز";
    case BillType::Phone: return "تلفن ثابت";
    case BillType::Mobile: return "تلفن همراه";
    case BillType::Municipality: return "شهرداری";
    case BillType::Tax: return "مالیات";
    case BillType::DrivingFine: return "جریمه";
    case BillType::Other: break;
  }
  return "سایر";
}

int check_digit(std::string_view digits) {
  int sum = 0, weight = 2;
  for (size_t i = digits.size(); i-- > 0;) {
    // For 12341 the sum from the right is 1*2 + 4*3 + 3*4 + 2*5 + 1*6 = 42.
    sum += (digits[i] - '0') * weight;
    weight = weight == 7 ? 2 : weight + 1;
  }
  int r = sum % 11;
  // Keeps the result to one digit, as remainders 2 to 10 map to 9 to 1. The sum 42 leaves 9 and
  // gives 2, so 123412 is a valid bill id.
  return r < 2 ? r : 11 - r;
}

bool validate_pay_id(std::string_view bill_id, std::string_view pay_id) {
  std::string b = extract_digits(bill_id), p = extract_digits(pay_id);
  if (b.size() < 6 || p.size() < 6) return false;
  // The second-to-last digit covers the payment id alone: 1234 gives 3.
  if (p[p.size() - 2] - '0' != check_digit(std::string_view(p).substr(0, p.size() - 2))) return false;
  // The last digit covers the bill id followed by the payment id without that digit. Bill 123412
  // with 12343 gives 8, so 123438 belongs to it.
  return p.back() - '0' == check_digit(b + p.substr(0, p.size() - 1));
}

std::optional<BillType> bill_type(std::string_view bill_id) {
  if (!validate_bill_id(bill_id)) return std::nullopt;
  static constexpr BillType kByDigit[10] = {
      BillType::Other, BillType::Water, BillType::Electricity, BillType::Gas,         BillType::Phone,
      BillType::Mobile, BillType::Municipality, BillType::Tax, BillType::DrivingFine, BillType::Phone};
  // Validation has already ensured six digits, so the index is in range; 123412 has type digit 1,
  // Water.
  std::string d = extract_digits(bill_id);
  return kByDigit[d[d.size() - 2] - '0'];
}

}  // namespace bill

bool validate_bill_id(std::string_view text) {
  std::string d = extract_digits(text);
  if (d.size() < 6) return false;
  return d.back() - '0' == bill::check_digit(std::string_view(d).substr(0, d.size() - 1));
}

}  // namespace parsitext::validators
