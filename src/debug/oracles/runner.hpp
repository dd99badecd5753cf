// The one place where the debug engine starts a workspace tool (tests, checker, coverage):
// the command runs in the workspace folder with NO_COLOR=1, both streams captured, and
// stops at a time limit. Nothing is reported as an error; every failure is an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace debug::oracles {

struct CommandOutcome {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  // The command's standard error, or the runner's own message when the command could not
  // be started or ran past the limit.
  std::string stderr_text;
  std::optional<int32_t> exit_code;  // absent after a signal, a failed start or a time-out
  bool timed_out = false;
};

// The text the oracles read: standard output, one line feed, standard error, with terminal
// escape sequences taken out (some tools colour their output into a pipe whatever NO_COLOR says,
// and a coloured line matches none of the readers' patterns).
std::string joined_output(const CommandOutcome& outcome);
// `text` without its terminal escape sequences: control sequences (ESC [ … final byte),
// operating-system commands (ESC ] … BEL or ESC \) and two-byte escapes.
std::string strip_terminal_escapes(std::string_view text);

// Each stream keeps its first and last 8 MiB, with one line saying how much was left out.
inline constexpr size_t kOutputHead = 8u << 20;
inline constexpr size_t kOutputTail = 8u << 20;

// Runs `argv` (searched on PATH, no shell) in `cwd` with standard input from /dev/null and
// the scrubbed environment plus NO_COLOR=1, then `env` when given (it wins over NO_COLOR).
// At `timeout_secs`, or when `stop` is requested, the command's whole process group is
// killed and reaped before the call returns.
CommandOutcome run_command_with_env(const std::vector<std::string>& argv, const std::string& cwd,
                                    uint64_t timeout_secs,
                                    const std::optional<std::pair<std::string, std::string>>& env,
                                    std::stop_token stop = {});

}  // namespace debug::oracles
