/*
 * Finds runs of digits in a text and picks the one most likely to be the login code. Both pickers
 * get their runs from code_runs and differ only in the choice: entry_code goes by distance to a
 * keyword, longest_code_run by length. Run starts and the keyword position are both character
 * indexes, and must stay so to be comparable.
 */
#include "secretary/login/codes.hpp"

#include <array>

#include "core/unicode.hpp"

namespace secretary::login {

namespace {

// The value of a digit of any of the three digit blocks, or -1.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= 0x0660 && c <= 0x0669) return static_cast<int>(c - 0x0660);
  if (c >= 0x06F0 && c <= 0x06F9) return static_cast<int>(c - 0x06F0);
  return -1;
}

// Matched as plain substrings of the lower-cased text, in this order.
constexpr std::array<std::string_view, 15> kCodeKeywords = {
    "code", "otp", "passcode", "one-time", "verification", "verify", "confirm", "\u06A9\u062F", "\u0631\u0645\u0632",
    "\u062A\u0627\u06CC\u06CC\u062F", "\u062A\u0627\u0626\u06CC\u062F", "\u0641\u0639\u0627\u0644\u0633\u0627\u0632\u06CC",
    "\u0641\u0639\u0627\u0644 \u0633\u0627\u0632\u06CC", "\u0627\u0645\u0646\u06CC\u062A\u06CC", "\u06CC\u06A9\u0628\u0627\u0631"};

// The text with every Eastern digit written as its ASCII digit.
std::string ascii_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    // next_code_point moves i past the character, so the slice from at to i is its complete byte
    // sequence.
    const char32_t c = core::text::next_code_point(text, i);
    const int d = digit_value(c);
    if (d >= 0) out.push_back(static_cast<char>('0' + d));
    else out.append(text.substr(at, i - at));
  }
  return out;
}

// The character index of the first keyword occurrence in `lower`, if any.
std::optional<size_t> keyword_anchor(std::string_view lower) {
  std::optional<size_t> best_byte;
  for (const auto kw : kCodeKeywords) {
    const size_t at = lower.find(kw);
    // The smallest offset wins, so the order of the keyword table does not affect the result.
    if (at != std::string_view::npos && (!best_byte || at < *best_byte)) best_byte = at;
  }
  if (!best_byte) return std::nullopt;
  // Converted from bytes to characters because CodeRun::start counts characters; Persian letters
  // take two bytes in UTF-8 and would stretch the distance.
  return core::text::char_count(lower.substr(0, *best_byte));
}

}  // namespace

std::vector<CodeRun> code_runs(std::string_view text) {
  std::vector<CodeRun> out;
  CodeRun cur;
  auto close = [&] {
    // The length is judged only once the run has ended, so a 12-digit number is dropped and not
    // cut into a code.
    if (cur.digits.size() >= 4 && cur.digits.size() <= 8) out.push_back(cur);
    cur.digits.clear();
  };
  size_t index = 0;
  for (size_t i = 0; i < text.size(); ++index) {
    const int d = digit_value(core::text::next_code_point(text, i));
    if (d < 0) {
      // Any other character ends the run: "123-456" is two runs of three, and both are dropped.
      close();
      continue;
    }
    if (cur.digits.empty()) cur.start = index;
    cur.digits.push_back(static_cast<char>('0' + d));
  }
  // A run that reaches the end of the text has no following character to close it.
  close();
  return out;
}

std::optional<std::string> entry_code(std::string_view text, bool candidate) {
  if (!candidate) return std::nullopt;
  const std::string lower = core::text::to_lower(ascii_digits(text));
  auto runs = code_runs(lower);
  if (runs.empty()) return std::nullopt;
  // A single run is taken even when the text has no keyword.
  if (runs.size() == 1) return runs.front().digits;
  const auto anchor = keyword_anchor(lower);
  if (!anchor) return std::nullopt;
  const CodeRun* best = nullptr;
  size_t best_distance = 0;
  for (const auto& r : runs) {
    // The smaller index is subtracted because size_t cannot go negative. In "call 12345678, code
    // 4321" the keyword is at 15 and the runs start at 5 and 20, so the distances are 10 and 5 and
    // "4321" wins.
    const size_t distance = r.start > *anchor ? r.start - *anchor : *anchor - r.start;
    if (!best || distance < best_distance) {
      best = &r;
      best_distance = distance;
    }
  }
  return best->digits;
}

bool has_code_keyword(std::string_view lower) { return keyword_anchor(lower).has_value(); }

std::optional<std::string> longest_code_run(std::string_view answer) {
  auto runs = code_runs(answer);
  const CodeRun* best = nullptr;
  for (const auto& r : runs)
    if (!best || r.digits.size() >= best->digits.size()) best = &r;
  if (!best) return std::nullopt;
  return best->digits;
}

std::optional<std::pair<std::string, std::string>> recent_text_pair(const core::json::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto kind = element.find("kind"), text = element.find("text");
  if (kind == element.end() || !kind->is_string() || text == element.end() || !text->is_string()) return std::nullopt;
  return std::pair{kind->get<std::string>(), text->get<std::string>()};
}

}  // namespace secretary::login
