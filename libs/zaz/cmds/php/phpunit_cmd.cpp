/*
 * Reduces PHPUnit's console text to a verdict and the start of each failure. The text is cleaned
 * first, then scanned line by line: a success line ends the scan at once, while the failure
 * sections are gathered into blocks, one per numbered heading. The counts come from a separate
 * pass over the same cleaned text, looking for the summary line.
 */
#include "zaz/cmds/php/phpunit_cmd.hpp"

#include <vector>

#include <re2/re2.h>

#include "core/unicode.hpp"
#include "zaz/cmds/php/utils.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::php::phpunit_cmd {

namespace txt = ::core::text;
using zaz::utils::contains;
using zaz::utils::starts_with;

namespace {

// A number, ")", a blank and a non-space character: the heading of one failure. "\d" and
// "\S" take any Unicode decimal digit and any non-space character.
const re2::RE2& failure_heading_re() {
  static const re2::RE2 re(R"(^\p{Nd}+\) [^\s\x0B\x{85}\p{Z}])");
  return re;
}

// Splits at Unicode white space. The decoder moves its index past one character, so a copy is
// advanced and the start of the word stays put.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (txt::is_white_space(txt::next_code_point(s, j))) {
      i = j;
      continue;
    }
    size_t end = j;
    while (end < s.size()) {
      size_t k = end;
      if (txt::is_white_space(txt::next_code_point(s, k))) break;
      end = k;
    }
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// The summary line ends in a full stop, so its last figure arrives as "1." and is stripped before
// parsing. A missing or unreadable value counts as 0.
uint64_t number(std::string_view value) {
  while (!value.empty() && value.back() == '.') value.remove_suffix(1);
  uint64_t n = 0;
  return zaz::utils::parse_u64(value, n) ? n : 0;
}

}  // namespace

Counts parse_counts(std::string_view text) {
  Counts c;
  for (auto raw : zaz::utils::split_lines(text)) {
    std::string_view t = txt::trim(raw);
    if (t.size() < 6 || !starts_with(t, "Tests:")) continue;
    size_t i = 0;
    while (true) {
      size_t comma = t.find(',', i);
      // Each piece between commas is a label and a figure: "Tests: 4, Assertions: 7, Failures: 1."
      // yields 4, 7 and 1. Pieces with other labels are ignored.
      std::string_view piece = t.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
      auto w = words(piece);
      std::string_view key = w.size() > 0 ? w[0] : std::string_view();
      uint64_t n = number(w.size() > 1 ? w[1] : std::string_view());
      if (key == "Tests:") c.tests = n;
      else if (key == "Assertions:") c.assertions = n;
      else if (starts_with(key, "Failures")) c.failures += n;
      else if (starts_with(key, "Errors")) c.errors += n;
      else if (starts_with(key, "Skipped")) c.skipped = n;
      if (comma == std::string_view::npos) break;
      i = comma + 1;
    }
  }
  return c;
}

std::string filter_phpunit_output(std::string_view output) {
  std::string clean = utils::strip_ansi_and_controls(output);
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> current;
  bool in_failures = false;
  // Stores only blocks with content, so every stored block has a first line. The clear is needed
  // because a moved-from vector has no guaranteed contents.
  auto finish = [&] {
    if (!current.empty()) blocks.push_back(std::move(current));
    current.clear();
  };
  for (auto raw : zaz::utils::split_lines(clean)) {
    std::string_view t = txt::trim(raw);
    if (starts_with(t, "OK (")) return "PHPUnit: " + std::string(t);
    // PHPUnit words a passing run with skipped or otherwise notable tests this way and puts the
    // figures on another line, so they are looked up in the whole text.
    if (starts_with(t, "OK, but")) {
      Counts c = parse_counts(clean);
      std::string out = "PHPUnit: " + std::to_string(c.tests) + " tests, " + std::to_string(c.assertions) + " assertions";
      if (c.skipped > 0) out += ", " + std::to_string(c.skipped) + " skipped";
      return out;
    }
    if ((starts_with(t, "There was") || starts_with(t, "There were")) && (contains(t, "failure") || contains(t, "error"))) {
      // The open block is left alone here; the next numbered heading closes it when a second
      // section follows.
      in_failures = true;
      continue;
    }
    // Closes the last block before the summary line, which would otherwise be appended to it.
    if (t == "ERRORS!" || t == "FAILURES!") {
      finish();
      in_failures = false;
      continue;
    }
    if (in_failures) {
      if (re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), failure_heading_re())) {
        finish();
        current.emplace_back(t);
      } else if (!t.empty()) {
        current.emplace_back(t);
      }
    }
  }
  // Output that stops without a closing banner still keeps its last failure.
  finish();
  Counts c = parse_counts(clean);
  if (blocks.empty()) {
    if (c.tests == 0) return "PHPUnit: ok";
    return "PHPUnit: " + std::to_string(c.tests) + " tests, " + std::to_string(c.assertions) + " assertions";
  }
  std::string out = "PHPUnit: " + std::to_string(c.tests) + " tests, " + std::to_string(c.assertions) + " assertions, " +
                    std::to_string(c.failures) + " failures";
  if (c.errors > 0) out += ", " + std::to_string(c.errors) + " errors";
  out += "\n";
  // Shows at most ten failures, each with its heading and up to two further lines; 13 blocks end
  // with "... +3 more failures".
  for (size_t i = 0; i < blocks.size() && i < 10; ++i) {
    out += "\n" + blocks[i][0] + "\n";
    for (size_t k = 1; k < 3 && k < blocks[i].size(); ++k) out += "  " + blocks[i][k] + "\n";
  }
  if (blocks.size() > 10) out += "\n... +" + std::to_string(blocks.size() - 10) + " more failures\n";
  return std::string(txt::trim(out));
}

}  // namespace zaz::cmds::php::phpunit_cmd
