// The debug engine's findings (test cases, checker diagnostics, coverage figures) and the
// issues clustered from them. Issues and reports have a compact JSON form: the content of
// issues.json and part of the referee's baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace debug {

using core::json::Json;

// One finding of the workspace checker.
struct Diagnostic {
  std::string file;
  uint32_t line = 0;
  uint32_t col = 0;
  std::string severity;  // "error", "warning" or "default"
  std::string message;
};

enum class TestStatus : uint8_t { Failed = 0, Passed = 1 };

// One test outcome recognised in a test runner's output.
struct TestCase {
  std::string name;
  TestStatus status = TestStatus::Failed;
  std::string message;             // empty when there is none
  std::vector<std::string> stack;  // further lines of the failure, in output order
  std::optional<std::string> file;
  std::optional<uint64_t> line;
};

// One run of the test command. The counts are those the run reported, which need not
// match the cases; the empty result stands for a workspace without a test command.
struct TestRunResult {
  std::vector<TestCase> cases;
  std::optional<int32_t> exit_code;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
};

// One file's line coverage: 0 to 100, or -1.0 when the tool's figure was unreadable.
struct CoverageEntry {
  std::string file;
  double pct = 0.0;
};

// One group of findings of one kind that share a signature.
struct Issue {
  std::string id;    // the first 12 characters of the signature
  std::string kind;  // "diagnostic", "test-failure", "fault-robustness" or "coverage-gap"
  std::string title;
  std::optional<std::string> file;
  std::optional<uint64_t> line;
  std::string message;
  std::string signature;  // 24 lower-case hexadecimal characters
  uint32_t count = 1;
  Json exemplar;

  // "[kind] title (file)", "?" for an absent file.
  std::string short_label() const;

  static core::Result<Issue> from_json(const Json& v);
  Json to_json() const;

  bool operator==(const Issue&) const = default;
};

struct IssueReport {
  uint32_t version = 1;
  std::vector<Issue> clusters;

  // The first `max` issues, one line each, then "… and N more" for the rest.
  std::string to_prompt(size_t max) const;

  static core::Result<IssueReport> from_json(const Json& v);
  Json to_json() const;

  // The compact text (issues.json) and its strict reading (repeated keys are errors).
  std::string to_text() const;
  static core::Result<IssueReport> parse(std::string_view text);

  bool operator==(const IssueReport&) const = default;
};

// The compact text of one issue and its strict reading.
std::string issue_to_text(const Issue& issue);
core::Result<Issue> parse_issue(std::string_view text);

}  // namespace debug
