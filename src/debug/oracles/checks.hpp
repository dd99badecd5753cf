// The checker and coverage oracles: run the workspace's checker (compiler in check mode or
// linter) and coverage tool, and read their reports into diagnostics and per-file figures.
// A missing, failing or slow tool gives an empty list, never an error.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "debug/records.hpp"
#include "debug/toolchain.hpp"

namespace debug::oracles {

inline constexpr uint64_t kDiagTimeoutSecs = 180;
inline constexpr uint64_t kCoverageTimeoutSecs = 240;

// Every "file:line:col: rest" line of `text`, in output order.
std::vector<Diagnostic> parse_diagnostics(std::string_view text);

// Runs the toolchain's checker in `root` and reads its output.
std::vector<Diagnostic> run_diag(const toolchain::Toolchain& tc, const std::filesystem::path& root,
                                 std::stop_token stop = {});

// Reads a coverage report of `language`: the cargo llvm-cov table (Rust), the term-missing
// table of pytest's coverage plug-in (Python), go test -cover lines (Go, one entry per
// package). Other languages give nothing.
std::vector<CoverageEntry> parse_coverage(toolchain::Language language, std::string_view text);

// Runs the toolchain's coverage tool in `root` and reads its report.
std::vector<CoverageEntry> run_coverage(const toolchain::Toolchain& tc, const std::filesystem::path& root,
                                        std::stop_token stop = {});

}  // namespace debug::oracles
