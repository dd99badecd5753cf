// Utility bill ids and payment ids: their check digits and the bill's type.
#pragma once

#include <optional>
#include <string_view>

namespace parsitext::validators {

namespace bill {

enum class BillType { Water, Electricity, Gas, Phone, Mobile, Municipality, Tax, DrivingFine, Other };

std::string_view display_name(BillType t);
std::string_view persian_name(BillType t);

// Check digit of a digit string: weights 2..7 from the right, repeating.
int check_digit(std::string_view digits);

// A payment id belongs to a bill id when both check digits of the payment id hold.
bool validate_pay_id(std::string_view bill_id, std::string_view pay_id);

// The type of a valid bill id, from its second-to-last digit; none when invalid.
std::optional<BillType> bill_type(std::string_view bill_id);

}  // namespace bill

// At least six digits, the last one the check digit of the others.
bool validate_bill_id(std::string_view text);

}  // namespace parsitext::validators
