/*
 * Small text helpers for the page driver: two forward to shared implementations, and the rest
 * judge error texts by lowercase fragments and phone numbers by their ASCII digits alone.
 */
#include "secretary/drive/text.hpp"

#include "core/unicode.hpp"
#include "secretary/json_repair.hpp"

namespace secretary::drive {

std::string truncate(std::string_view text, size_t max_chars) { return core::text::truncate(text, max_chars); }

std::string strip_json_fence(std::string_view reply) { return pipeline::strip_json_fence(reply); }

bool is_context_overflow_error(std::string_view error) {
  const std::string lower = core::text::to_lower(error);
  auto has = [&](std::string_view n) { return lower.find(n) != std::string::npos; };
  for (std::string_view n : {"context", "too large", "max_tokens", "max tokens", "token limit", "input too long",
                             "payload too large", "request too large"})
    if (has(n)) return true;
  // Status 400 covers many faults, so it counts only with "token" somewhere in the text; 413 is
  // enough by itself.
  return (has("http 400") && has("token")) || has("http 413");
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool phones_match(std::string_view a, std::string_view b) {
  const std::string da = ascii_digits(a), db = ascii_digits(b);
  if (da.size() < 8 || db.size() < 8) return false;
  const std::string& shorter = da.size() <= db.size() ? da : db;
  const std::string& longer = da.size() <= db.size() ? db : da;
  // With the digits 1555010203 and 555010203 the comparison starts at 10 - 9 = 1 and covers nine
  // digits, so a prefix on one side does no harm.
  return longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

bool peer_is_phoneish(std::string_view peer) { return ascii_digits(peer).size() > 9; }

}  // namespace secretary::drive
