/*
 * Cuts, joins, splits and tests text for the output reducers, and parses unsigned numbers. The
 * functions are independent and keep no state besides one compiled pattern.
 */
#include "zaz/core/utils.hpp"

#include <re2/re2.h>

#include "core/unicode.hpp"

namespace zaz::utils {

std::string strip_ansi(std::string_view text) {
  static const re2::RE2 re(R"(\x1b\[[0-9;]*[a-zA-Z])");
  // Text without an escape byte skips the regex pass.
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out(text);
  re2::RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string truncate(std::string_view text, size_t max_chars) {
  size_t n = ::core::text::char_count(text);
  if (n <= max_chars) return std::string(text);
  if (max_chars < 3) return "...";
  // The dots count towards the limit: "abcdefgh" with a limit of 5 becomes "ab...".
  return std::string(::core::text::take_chars(text, max_chars - 3)) + "...";
}

std::string join_with_overflow(const std::vector<std::string>& lines, uint64_t total, uint64_t limit,
                               std::string_view noun) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // The number comes from total and limit, not from how many lines were passed: 12 and 10 give "+2
  // more". The caller must have cut the lines to the limit itself.
  if (total > limit) {
    out += "\n\u2026 +" + std::to_string(total - limit) + " more ";
    out += noun;
  }
  return out;
}

// The views point into `text`, which must outlive them. A last line without a feed keeps its
// carriage return: "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool parse_u64(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6, and the bound is 1844674407370955160, so it fails and `out`
    // stays untouched.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace zaz::utils
