// Iranian 16-digit bank cards: the Luhn check and the issuing bank by the first six digits.
#pragma once

#include <optional>
#include <string_view>

#include "parsitext/validators/digits.hpp"

namespace parsitext::validators::bank_card {

// Luhn over exactly sixteen ASCII digits (the caller guarantees the shape).
bool luhn_ok(std::string_view sixteen_digits);

// True when the text has exactly 16 digits (any script) that pass Luhn.
bool valid(std::string_view text);

// The issuing bank of a valid card; none when invalid or the prefix is not listed.
std::optional<BankEntry> bank_entry(std::string_view text);

}  // namespace parsitext::validators::bank_card
