/*
 * Two text helpers: one reads an element index out of a target string, the other makes a quoted
 * literal that bridge_script puts into generated script and the snapshot text puts into its role
 * field.
 */
#include "browser_agent/adapter/backend.hpp"

#include <cstdio>

namespace browser_agent::adapter {

std::optional<uint64_t> resolve_target_index(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  uint64_t value = 0;
  size_t n = 0;
  for (; n < t.size() && t[n] >= '0' && t[n] <= '9'; ++n) {
    uint64_t d = static_cast<uint64_t>(t[n] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Text after the digits is ignored, so "[@12]" gives 12, but "@[3" gives none because brackets
  // are stripped only before at signs.
  if (n == 0) return std::nullopt;
  return value;
}

std::string js_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up do not count as below 0x20 and are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace browser_agent::adapter
