/*
 * Reduces a pytest console report to one line of counts, followed by expected-failure outcomes and
 * numbered failures. A single pass over the lines tracks the current section, which "===" rulers
 * switch, and collects failure blocks, short-summary lines and the totals line. The totals are
 * parsed only after the pass, and together with the collected lists they decide between a one-line
 * result and the full report. Long lists are cut to ten entries, with the whole list handed to the
 * tee helpers.
 */
#include "zaz/cmds/python/pytest_cmd.hpp"

#include <cstdint>
#include <vector>

#include "core/unicode.hpp"
#include "zaz/core/utils.hpp"
#include "zaz/tee.hpp"

namespace zaz::cmds::python::pytest_cmd {

namespace txt = ::core::text;
using utils::contains;
using utils::starts_with;

namespace {

enum class Section { Other, Failures, ShortSummary };

struct Counts {
  uint64_t passed = 0, failed = 0, skipped = 0, xfailed = 0, xpassed = 0;
  bool all_zero() const { return passed == 0 && failed == 0 && skipped == 0 && xfailed == 0 && xpassed == 0; }
};

bool is_failed_line(std::string_view t) { return t.size() >= 6 && starts_with(t, "FAILED"); }
bool is_error_line(std::string_view t) { return t.size() >= 5 && starts_with(t, "ERROR"); }

// The words are views into s, so they must not outlive the text they were cut from.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    // next_code_point advances the index it is given, so the code works on a copy and keeps i or
    // end unchanged until the character has been classified.
    size_t j = i;
    char32_t cp = txt::next_code_point(s, j);
    if (txt::is_white_space(cp)) {
      i = j;
      continue;
    }
    size_t start = i;
    size_t end = j;
    while (end < s.size()) {
      size_t k = end;
      if (txt::is_white_space(txt::next_code_point(s, k))) break;
      end = k;
    }
    words.push_back(s.substr(start, end - start));
    i = end;
  }
  return words;
}

// Splits at commas, then looks for a number followed by a label. In "=== 2 failed, 3 passed in
// 0.12s ===" the first piece yields failed = 2 and the second passed = 3; "in" and "0.12s" follow
// no number and set nothing. Labels that are missing leave their count at zero.
Counts count(std::string_view summary) {
  Counts c;
  size_t i = 0;
  while (true) {
    size_t comma = summary.find(',', i);
    std::string_view piece = summary.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    auto words = split_ws(piece);
    for (size_t k = 0; k + 1 < words.size(); ++k) {
      uint64_t n = 0;
      if (!utils::parse_u64(words[k], n)) continue;
      std::string_view label = words[k + 1];
      // The x-labels must be tested first, because "xpassed" contains "passed" and "xfailed"
      // contains "failed".
      if (contains(label, "xpassed")) c.xpassed = n;
      else if (contains(label, "xfailed")) c.xfailed = n;
      else if (contains(label, "passed")) c.passed = n;
      else if (contains(label, "failed")) c.failed = n;
      else if (contains(label, "skipped")) c.skipped = n;
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return c;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Picks the lines of a failure block worth showing: source lines marked ">", lines starting with
// "E", and lines that mention an assertion, an error or a .py location. The word tests ignore
// ASCII case, but ".py:" must match exactly.
bool is_detail(std::string_view line) {
  std::string_view t = txt::trim(line);
  if (starts_with(t, ">") || starts_with(t, "E")) return true;
  std::string lower = txt::ascii_lower(line);
  return contains(lower, "assert") || contains(lower, "error") || contains(line, ".py:");
}

// An entry has one of two shapes, told apart by its first line: a joined block headed by an
// underscore ruler, or a single short-summary line.
void write_entry(std::string& out, const std::string& entry, size_t n, bool last) {
  auto lines = utils::split_lines(entry);
  std::string_view header = lines.empty() ? std::string_view() : lines[0];
  std::string num = std::to_string(n);
  if (header.size() > 2 && starts_with(header, "___")) {
    std::string_view name = header;
    while (!name.empty() && name.front() == '_') name.remove_prefix(1);
    while (!name.empty() && name.back() == '_') name.remove_suffix(1);
    out += num + ". [FAIL] " + std::string(txt::trim(name)) + "\n";
    size_t written = 0;
    // Starts at 1 to pass over the header and stops after three detail lines, however long the
    // traceback is.
    for (size_t i = 1; i < lines.size() && written < 3; ++i) {
      if (!is_detail(lines[i])) continue;
      out += "     " + utils::truncate(lines[i], 100) + "\n";
      ++written;
    }
    if (!last) out += "\n";
    return;
  }
  // A short-summary line: "FAILED name - message" or "ERROR name - message".
  std::string_view prefix = is_failed_line(header) ? "FAILED " : "ERROR ";
  std::string_view tag = is_failed_line(header) ? "[FAIL]" : "[ERROR]";
  size_t dash = header.find(" - ");
  // Without a dash the position is npos, and substr then takes the whole header as the name.
  std::string_view name = header.substr(0, dash);
  while (starts_with(name, prefix)) name.remove_prefix(prefix.size());
  out += num + ". " + std::string(tag) + " " + std::string(name) + "\n";
  if (dash != std::string_view::npos) {
    std::string_view rest = header.substr(dash + 3);
    // Only the text up to a second " - " is shown, so "FAILED t.py::a - X - Y" prints "X" under
    // the name "t.py::a".
    size_t second = rest.find(" - ");
    out += "     " + utils::truncate(rest.substr(0, second), 100) + "\n";
  }
}

}  // namespace

std::string filter_pytest_output(std::string_view output) {
  Section section = Section::Other;
  std::optional<std::string> summary;
  std::vector<std::string> block, failures, expected;
  // Turns the lines gathered so far into one failure entry. An empty block adds nothing, so
  // calling it twice in a row is harmless.
  auto close_block = [&] {
    if (!block.empty()) failures.push_back(join(block, "\n"));
    block.clear();
  };
  for (auto raw : utils::split_lines(output)) {
    std::string_view t = txt::trim(raw);
    bool to_section = false;
    if (t.size() > 2 && starts_with(t, "===")) {
      if (contains(t, "test session starts")) {
        section = Section::Other;
        continue;
      }
      if (contains(t, "FAILURES")) {
        section = Section::Failures;
        continue;
      }
      if (contains(t, "short test summary")) {
        // The last traceback has no following header to close it, so it is closed here, before
        // short-summary lines are added to the same list.
        close_block();
        section = Section::ShortSummary;
        continue;
      }
      if (contains(t, "passed") || contains(t, "failed") || contains(t, "skipped")) {
        // A later totals ruler replaces an earlier one, so the last one seen supplies the counts.
        summary = std::string(t);
        continue;
      }
      // A ruler with none of the known titles leaves the section as it is, and the flag keeps it
      // from being read as an undecorated totals line below.
      to_section = true;
    }
    // Accepts totals printed without a ruler, such as "3 passed in 0.12s", but only while no
    // totals are known. FAILED and ERROR lines are excluded because their messages may contain the
    // same words.
    if (!to_section && !summary && !is_failed_line(t) && !is_error_line(t)) {
      if ((contains(t, " passed") || contains(t, " failed") || contains(t, " skipped")) && contains(t, " in ")) {
        summary = std::string(t);
        continue;
      }
    }
    switch (section) {
      case Section::Other:
        break;
      case Section::Failures:
        if (t.size() > 2 && starts_with(t, "___")) {
          close_block();
          block.emplace_back(t);
        } else if (!starts_with(t, "===") && !t.empty()) {
          block.emplace_back(t);
        }
        break;
      case Section::ShortSummary:
        if (is_failed_line(t) || is_error_line(t)) failures.emplace_back(t);
        else if (starts_with(t, "XFAIL") || starts_with(t, "XPASS")) expected.emplace_back(t);
        break;
    }
  }
  // Covers output that ends while a failure block is still open.
  close_block();

  Counts c = summary ? count(*summary) : Counts{};
  // Missing totals count as all zeros, so this also answers for output that held no totals line
  // and no failures.
  if (c.all_zero() && failures.empty()) return "Pytest: No tests collected";
  if (c.passed > 0 && c.failed == 0 && c.skipped == 0 && c.xfailed == 0 && c.xpassed == 0 && expected.empty() &&
      failures.empty())
    return "Pytest: " + std::to_string(c.passed) + " passed";
  std::string out = "Pytest: " + std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed";
  if (c.skipped > 0) out += ", " + std::to_string(c.skipped) + " skipped";
  if (c.xfailed > 0) out += ", " + std::to_string(c.xfailed) + " xfailed";
  if (c.xpassed > 0) out += ", " + std::to_string(c.xpassed) + " xpassed";
  out += "\n";
  if (!expected.empty()) {
    out += "\nExpected-failure outcomes:\n";
    for (size_t i = 0; i < expected.size() && i < 10; ++i) out += "  " + utils::truncate(expected[i], 120) + "\n";
    if (expected.size() > 10) {
      out += "  \u2026 +" + std::to_string(expected.size() - 10) + " more\n";
      // 11 is the position just past the ten entries printed above; change it along with that
      // limit.
      if (auto hint = tee::force_tee_tail_hint(join(expected, "\n"), "pytest-xfail", 11)) out += "  " + *hint + "\n";
    }
  }
  if (!failures.empty()) {
    out += "\nFailures:\n";
    size_t shown = std::min<size_t>(failures.size(), 10);
    // The last flag compares with the full list, not with shown, so a tenth block that is followed
    // by the overflow line still gets its blank line.
    for (size_t i = 0; i < shown; ++i) write_entry(out, failures[i], i + 1, i + 1 == failures.size());
    if (failures.size() > 10) {
      out += "\n\u2026 +" + std::to_string(failures.size() - 10) + " more failures\n";
      if (auto hint = tee::force_tee_hint(join(failures, "\n\n"), "pytest-failures")) out += "  " + *hint + "\n";
    }
  }
  return std::string(txt::trim(out));
}

}  // namespace zaz::cmds::python::pytest_cmd
