/*
 * Reads a plate by sorting characters into one letter and several runs of digits, then matching
 * the run lengths against the accepted layouts. The letter's position is not checked, so it may
 * stand before, between or after the digits. display writes the parsed parts back in one fixed
 * form.
 */
#include "parsitext/validators/car_plate.hpp"

#include <cstdio>
#include <vector>

#include "core/unicode.hpp"
#include "jalali/digits.hpp"

namespace parsitext::validators::car_plate {

// Matches exact code points, so the Arabic forms of kaf and yeh are not accepted for the Persian
// ones.
bool is_plate_letter(char32_t c) {
  static constexpr char32_t kLetters[] = {0x0627, 0x0628, 0x067E, 0x062A, 0x062B, 0x062C, 0x0686, 0x062D,
                                          0x062F, 0x0630, 0x0631, 0x0632, 0x0698, 0x0633, 0x0634, 0x0635,
                                          0x0636, 0x0637, 0x0638, 0x0639, 0x063A, 0x0641, 0x0642, 0x06A9,
                                          0x06AF, 0x0644, 0x0645, 0x0646, 0x0648, 0x0647, 0x06CC};
  for (char32_t l : kLetters)
    if (l == c) return true;
  return false;
}

std::string Plate::display() const {
  char buf[48];
  // The temporary UTF-8 string lives until the call ends, so its c_str() remains valid here.
  std::snprintf(buf, sizeof buf, "%02u%s%03u-%02u", two, core::text::to_utf8(letter).c_str(), three, iran);
  return buf;
}

std::optional<Plate> parse(std::string_view text) {
  // Starts with one empty group so that back() is valid from the first digit on.
  std::vector<std::string> groups(1);
  char32_t letter = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    int v = jalali::digits::digit_value(c);
    if (v >= 0) {
      groups.back() += char('0' + v);
    } else if (core::text::is_white_space(c) || c == U'-' || c == U'.' || c == U'_') {
      groups.emplace_back();
    } else if (is_plate_letter(c)) {
      // A second letter rejects the text, so a word such as ایران next to the number makes it
      // fail.
      if (letter != 0) return std::nullopt;
      letter = c;
      groups.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  if (letter == 0) return std::nullopt;
  std::vector<std::string> g;
  // Adjacent separators, or one beside the letter, leave empty groups, which are dropped before
  // the layouts are compared.
  for (auto& s : groups)
    if (!s.empty()) g.push_back(std::move(s));
  std::string two, three, iran;
  if (g.size() == 1 && g[0].size() == 7) {
    two = g[0].substr(0, 2), three = g[0].substr(2, 3), iran = g[0].substr(5, 2);
  } else if (g.size() == 2 && g[0].size() == 2 && g[1].size() == 5) {
    two = g[0], three = g[1].substr(0, 3), iran = g[1].substr(3, 2);
  } else if (g.size() == 3 && g[0].size() == 2 && g[1].size() == 3 && g[2].size() == 2) {
    two = g[0], three = g[1], iran = g[2];
  } else {
    return std::nullopt;
  }
  Plate p{letter, unsigned(std::stoul(two)), unsigned(std::stoul(three)), unsigned(std::stoul(iran))};
  // The run lengths already cap the upper ends; this rejects leading zeros and regional code 10.
  if (p.two < 10 || p.three < 100 || p.iran < 11) return std::nullopt;
  return p;
}

}  // namespace parsitext::validators::car_plate
