// Recognising the one-time pairing code in a message: the owner sends the six digits from
// their own account, possibly in Persian or Arabic-Indic digits, or split in two by a space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace secretary::pairing {

// The text with Persian (U+06F0..U+06F9) and Arabic-Indic (U+0660..U+0669) digits turned
// into ASCII digits; everything else unchanged.
std::string normalize_digits(std::string_view text);

// The codes of `length` digits that the text offers, distinct, in text order: each run of
// digits of that length, and each two neighbouring runs whose lengths add up to it, joined.
std::vector<std::string> code_candidates(std::string_view text, size_t length);

// The most distinct candidates a text may offer and still carry a code.
inline constexpr size_t kMaxCodeCandidates = 2;

// True when one run of digits of the text equals the code, or two neighbouring runs joined do,
// and the text offers no more than kMaxCodeCandidates distinct candidates of the code's length.
// An empty code is never carried.
bool text_carries_code(std::string_view text, std::string_view code);

}  // namespace secretary::pairing
