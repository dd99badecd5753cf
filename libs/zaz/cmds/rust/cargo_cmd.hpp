// cargo test and cargo build output: counts of a passing run, failure reports of a failing
// one, and the compiler's error and warning blocks when compilation failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zaz::cmds::rust::cargo_cmd {

struct AggregatedTestResult {
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t ignored = 0;
  uint64_t measured = 0;
  uint64_t filtered_out = 0;
  uint64_t suites = 0;
  std::optional<double> duration_secs;

  // The counts of one "test result: ok. ..." line.
  static std::optional<AggregatedTestResult> parse_line(std::string_view line);
  AggregatedTestResult& operator+=(const AggregatedTestResult& other);
  std::string format_compact() const;
};

struct JsonDiagnostics {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Line filter of the build reducer: skips progress lines and closing notes, remembering
// the count of compiled crates and the last "Finished" line.
struct CargoBuildHandler {
  std::optional<std::string> finished_line;
  std::string label;
  uint64_t compiled_count = 0;
  bool should_skip(std::string_view line);
};

std::string filter_cargo_test(std::string_view output);
JsonDiagnostics extract_json_diagnostics(std::string_view output);
std::string filter_cargo_build_labeled(std::string_view output, std::string_view label);
std::string cargo_build_failure_summary(uint64_t compiled, uint64_t errors, uint64_t warnings,
                                        const JsonDiagnostics& diagnostics, std::string_view label);

}  // namespace zaz::cmds::rust::cargo_cmd
