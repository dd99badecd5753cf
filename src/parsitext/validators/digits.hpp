// Shared pieces of the Iranian identifier validators: digits as a person types them (ASCII,
// Persian U+06F0-U+06F9 or Arabic-Indic U+0660-U+0669, everything else ignored) and the
// bank entry of the card and Sheba tables.
#pragma once

#include <string>
#include <string_view>

namespace parsitext::validators {

// The text's digits in order, as ASCII; every other character dropped.
std::string extract_digits(std::string_view text);

// True when every character of `digits` is the same (and there is at least one).
bool all_same(std::string_view digits);

struct BankEntry {
  std::string_view code;
  std::string_view name_en;
  std::string_view name_fa;
};

}  // namespace parsitext::validators
