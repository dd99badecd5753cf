/*
 * Renders a test run as a few text lines, cuts long output to a character budget, and slices a
 * JSON report out of console noise. The three functions share no state and do not call each other.
 * format_compact and truncate_output return fresh strings, while extract_json_object returns a
 * view into its argument, so the caller's buffer must outlive that result.
 */
#include "zaz/parser/types.hpp"

#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::parser {

namespace types {

std::string TestResult::format_compact() const {
  std::vector<std::string> items;
  std::string head = "PASS (" + std::to_string(passed) + ") FAIL (" + std::to_string(failed) + ")";
  if (skipped > 0) head += " skipped (" + std::to_string(skipped) + ")";
  items.push_back(std::move(head));
  if (!failures.empty()) {
    items.emplace_back();
    for (size_t i = 0; i < failures.size() && i < 5; ++i) {
      items.push_back(std::to_string(i + 1) + ". " + failures[i].test_name);
      if (!failures[i].error_message.empty())
        for (auto line : utils::split_lines(failures[i].error_message)) items.push_back("   " + std::string(line));
    }
    // Items are joined with one newline, so the leading newline here makes a blank line. Seven
    // failures print five entries and then "... +2 more failures".
    if (failures.size() > 5) items.push_back("\n... +" + std::to_string(failures.size() - 5) + " more failures");
  }
  if (duration_ms) items.push_back("\nTime: " + std::to_string(*duration_ms) + "ms");
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

}  // namespace types

std::string truncate_output(std::string_view text, size_t max_chars) {
  size_t n = ::core::text::char_count(text);
  // The limit counts characters, not bytes, and covers only the kept text; the note comes on top
  // of it.
  if (n <= max_chars) return std::string(text);
  return std::string(::core::text::take_chars(text, max_chars)) + "\n\n[ZAZ:PASSTHROUGH] Output truncated (" +
         std::to_string(n) + " chars \u2192 " + std::to_string(max_chars) + " chars)";
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
  size_t start = std::string_view::npos;
  size_t key = text.find("\"numTotalTests\"");
  if (key != std::string_view::npos) {
    // With the key at offset 0, key - 1 would wrap around, so that case skips the search and scans
    // from 0.
    size_t brace = key == 0 ? std::string_view::npos : text.rfind('{', key - 1);
    start = brace == std::string_view::npos ? 0 : brace;
  } else {
    size_t i = 0;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view t = ::core::text::trim(text.substr(i, end - i));
      if (!t.empty() && t[0] == '{') {
        start = i;
        break;
      }
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
    if (start == std::string_view::npos) return std::nullopt;
  }
  if (start >= text.size()) return std::nullopt;
  long depth = 0;
  bool in_string = false, escape = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // A backslash counts only inside a string and hides the next byte, so \" does not end the
    // string. Braces inside strings leave the depth alone: {"a":"}"} closes at its last byte.
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '"') in_string = !in_string;
    else if (c == '\\') escape = in_string;
    else if (!in_string && c == '{') ++depth;
    else if (!in_string && c == '}') {
      --depth;
      if (depth == 0) return text.substr(start, i - start + 1);
    }
  }
  // The text ended before the depth came back to zero, as with a report cut short.
  return std::nullopt;
}

}  // namespace zaz::parser
