// Sheba numbers (the Iranian IBAN, "IR" and 24 digits): canonical form, the ISO 7064
// MOD 97-10 check, the bank by its three-digit code, and building one from an account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parsitext/validators/digits.hpp"

namespace parsitext::validators::sheba {

// "IR" + 24 ASCII digits from text with white space and "-" skipped, "ir" in either case and
// digits of any script; none when anything else appears or the shape is wrong.
std::optional<std::string> canonicalize(std::string_view text);

// The IBAN check of a canonical Sheba number.
bool iban_checksum_ok(std::string_view canonical);

// The bank of a Sheba number that canonicalises and passes the check.
std::optional<BankEntry> bank_entry(std::string_view text);

// IR + check digits + bank code (3 digits) + account type (1 digit) + account number
// (1-18 digits, zero-padded to 18); none when a part has the wrong shape.
std::optional<std::string> generate(std::string_view bank_code, char32_t account_type,
                                    std::string_view account_number);

}  // namespace parsitext::validators::sheba
