// The test oracle: runs a workspace's test command and reads its console output into one
// TestRunResult, with one line reader per kind of test runner. The readers never fail:
// lines they do not recognise are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "debug/records.hpp"
#include "debug/toolchain.hpp"

namespace debug::oracles {

// Reads `output` (standard output, a line feed, standard error) as the runner `kind` prints
// it. `exit_code` is read by the Generic reader alone; the result's own exit code stays empty.
TestRunResult parse_for_runner(toolchain::TestRunner kind, std::string_view output, std::optional<int32_t> exit_code);

// Runs `test` in `cwd` (with `filter`, trimmed, as one more argument when it is not blank)
// and reads its output. No command gives the empty result without starting anything.
TestRunResult run_tests(const std::optional<toolchain::CommandSpec>& test, const std::filesystem::path& cwd,
                        const std::optional<std::string>& filter, uint64_t timeout_secs, std::stop_token stop = {});

// Runs the whole test command once with one extra environment variable, under 180 seconds.
inline constexpr uint64_t kFaultEnvTimeoutSecs = 180;
TestRunResult run_fault_env(const std::optional<toolchain::CommandSpec>& test, const std::filesystem::path& cwd,
                            const std::optional<std::pair<std::string, std::string>>& env, std::stop_token stop = {});

}  // namespace debug::oracles
