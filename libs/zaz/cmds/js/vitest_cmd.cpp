/*
 * Turns the output of a JavaScript test run into counts and a list of failures, trying the most
 * exact source first. The JSON report is read from the whole text, then from an object cut out of
 * it; if both fail, regular expressions read the console summary, and as a last resort the text is
 * passed on shortened. The outcome's type tells the caller which of these levels was reached.
 */
#include "zaz/cmds/js/vitest_cmd.hpp"

#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "zaz/config.hpp"
#include "zaz/core/utils.hpp"

namespace zaz::cmds::js::vitest_cmd {

namespace json = ::core::json;
namespace txt = ::core::text;
using parser::types::TestFailure;
using parser::types::TestResult;

namespace {

// The part of one test's report entry that is needed here; all three fields are required, so an
// entry lacking one fails the read.
struct VitestTest {
  std::string full_name;
  std::string status;
  std::vector<std::string> failure_messages;
  static ::core::Result<VitestTest> from_json(const json::Json& v) {
    VitestTest t;
    json::RecordReader r("VitestTest");
    r.field("fullName", t.full_name, json::Need::Required)
        .field("status", t.status, json::Need::Required)
        .field("failureMessages", t.failure_messages, json::Need::Required);
    TV_CHECK(r.read(v));
    return t;
  }
};

struct VitestTestFile {
  std::string name;
  std::vector<VitestTest> assertion_results;
  static ::core::Result<VitestTestFile> from_json(const json::Json& v) {
    VitestTestFile f;
    json::RecordReader r("VitestTestFile");
    r.field("name", f.name, json::Need::Required)
        .field("assertionResults", f.assertion_results, json::Need::Required);
    TV_CHECK(r.read(v));
    return f;
  }
};

struct VitestJsonOutput {
  std::vector<VitestTestFile> test_results;
  uint64_t num_total = 0, num_passed = 0, num_failed = 0, num_pending = 0;
};

::core::Result<TestResult> read_report(std::string_view text) {
  auto j = json::parse_strict(text);
  if (!j.ok()) return j.error();
  VitestJsonOutput o;
  json::RecordReader r("VitestJsonOutput");
  // The pending count is the only field not marked required; the totals are copied from the
  // report, not recounted from its entries.
  r.field("testResults", o.test_results, json::Need::Required)
      .field("numTotalTests", o.num_total, json::Need::Required)
      .field("numPassedTests", o.num_passed, json::Need::Required)
      .field("numFailedTests", o.num_failed, json::Need::Required)
      .field("numPendingTests", o.num_pending);
  TV_CHECK(r.read(*j));
  TestResult res;
  res.total = o.num_total;
  res.passed = o.num_passed;
  res.failed = o.num_failed;
  res.skipped = o.num_pending;
  for (const auto& file : o.test_results)
    for (const auto& t : file.assertion_results) {
      if (t.status != "failed") continue;
      TestFailure f;
      f.test_name = t.full_name;
      f.file_path = file.name;
      for (size_t i = 0; i < t.failure_messages.size(); ++i) {
        if (i) f.error_message += '\n';
        f.error_message += t.failure_messages[i];
      }
      res.failures.push_back(std::move(f));
    }
  return res;
}

// Digits that do not parse, such as a number too large for 64 bits, count as 0.
uint64_t read_count(const std::string& digits) {
  uint64_t n = 0;
  return utils::parse_u64(digits, n) ? n : 0;
}

// A decimal of digits and points; nothing for two points or no digits.
std::optional<double> read_float(const std::string& s) {
  // The duration pattern accepts any run of digits and points, so "1.2.3" or "." can arrive here
  // and must be turned away before conversion.
  if (std::count(s.begin(), s.end(), '.') > 1 || s.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

std::optional<TestResult> extract_stats_regex(std::string_view output) {
  // The failed part is optional, the passed count is not: "Tests  2 failed | 13 passed" gives 2
  // and 13, hence a total of 15.
  static const re2::RE2 tests_re(R"(Tests\s+(?:(\d+)\s+failed\s+\|\s+)?(\d+)\s+passed)");
  static const re2::RE2 duration_re(R"(Duration\s+([\d.]+)(ms|s))");
  // Must outlive the match input and the split lines below, which are views into it.
  std::string text = utils::strip_ansi(output);
  re2::StringPiece in(text);
  std::string failed, passed;
  if (!re2::RE2::PartialMatch(in, tests_re, &failed, &passed)) return std::nullopt;
  TestResult r;
  r.failed = failed.empty() ? 0 : read_count(failed);
  r.passed = read_count(passed);
  r.total = r.passed + r.failed;
  if (r.total == 0) return std::nullopt;
  std::string number, unit;
  if (re2::RE2::PartialMatch(in, duration_re, &number, &unit))
    if (auto v = read_float(number)) {
      double ms = unit == "ms" ? *v : *v * 1000.0;
      // Converting a double beyond the integer's range is undefined, so it is capped first. The
      // maximum rounds up to 2^64 as a double, which is why the test is >= and not >.
      if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) r.duration_ms = std::numeric_limits<uint64_t>::max();
      else r.duration_ms = static_cast<uint64_t>(ms);
    }
  // A line containing "[x]" or "FAIL" opens a failure and is kept whole as its name; the lines
  // indented beneath it become the message.
  auto lines = utils::split_lines(text);
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (!utils::contains(line, "[x]") && !utils::contains(line, "FAIL")) {
      ++i;
      continue;
    }
    TestFailure f;
    f.test_name = std::string(line);
    ++i;
    bool first = true;
    // Stops at the first line not indented by two spaces, an empty one included, and leaves it for
    // the outer loop, as it may open the next failure.
    while (i < lines.size() && lines[i].size() >= 2 && utils::starts_with(lines[i], "  ")) {
      if (!first) f.error_message += '\n';
      f.error_message += txt::trim(lines[i]);
      first = false;
      ++i;
    }
    r.failures.push_back(std::move(f));
  }
  return r;
}

// The first level that succeeds wins. A report found inside other text still counts as full, while
// console figures are partial and carry the JSON error as a warning.
parser::ParseOutcome<TestResult> VitestParser::parse(std::string_view output) {
  auto whole = read_report(output);
  if (whole.ok()) return parser::Full<TestResult>{std::move(*whole)};
  std::string error = whole.error().message;
  if (auto slice = parser::extract_json_object(output)) {
    auto part = read_report(*slice);
    if (part.ok()) return parser::Full<TestResult>{std::move(*part)};
    // The error from the extracted object replaces the first one, which may only reflect the text
    // around the JSON.
    error = part.error().message;
  }
  if (auto r = extract_stats_regex(output))
    return parser::Partial<TestResult>{std::move(*r), {"JSON parse failed: " + error}};
  // Applies only when the configuration cannot be loaded.
  size_t limit = 2000;
  if (auto config = conf::Config::load(); config.ok()) limit = config->limits.passthrough_max_chars;
  return parser::Passthrough{parser::truncate_output(output, limit)};
}

}  // namespace zaz::cmds::js::vitest_cmd
