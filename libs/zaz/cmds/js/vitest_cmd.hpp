// vitest and jest runs: their JSON report, or failing that vitest's console summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zaz/parser/types.hpp"

namespace zaz::cmds::js::vitest_cmd {

struct VitestParser {
  using Result = parser::types::TestResult;
  static parser::ParseOutcome<Result> parse(std::string_view output);
};
static_assert(parser::OutputParser<VitestParser>);

// Counts, time and failure lines read from the console summary; nothing without a
// "Tests" line or with a total of 0.
std::optional<parser::types::TestResult> extract_stats_regex(std::string_view output);

}  // namespace zaz::cmds::js::vitest_cmd
