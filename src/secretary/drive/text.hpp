// The page driver's small text rules, shared by every Zaderurud flow that quotes a page or a
// model reply: cutting by characters, cleaning a fenced JSON reply, the overflow test of a
// model error and the comparison of phone numbers.
#pragma once

#include <string>
#include <string_view>

namespace secretary::drive {

// The first `max_chars` characters (code points, never a split UTF-8 sequence) followed by
// "…" when the text is longer; else the text unchanged.
std::string truncate(std::string_view text, size_t max_chars);

// A model reply made ready for a strict JSON read: trimmed, one leading "```json" or "```"
// fence dropped, one trailing "```" dropped, trimmed again.
std::string strip_json_fence(std::string_view reply);

// True when a model error text says the prompt was too large for the model.
bool is_context_overflow_error(std::string_view error);

// True when both texts hold at least 8 ASCII digits and the shorter digit string ends the
// longer one ("+1 555 010 203" and "555-010-203").
bool phones_match(std::string_view a, std::string_view b);

// True when the text holds 10 or more ASCII digits, wherever they stand.
bool peer_is_phoneish(std::string_view peer);

// The ASCII digits of a text, in order.
std::string ascii_digits(std::string_view text);

}  // namespace secretary::drive
