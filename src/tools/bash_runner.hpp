// Runs agent shell commands: the shell in a process group of its own, both pipes drained into
// bounded buffers while it runs, a time limit and the session's abort flag, and the whole group
// killed when either fires. The command-output reducer plugs in through install_reducer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/process.hpp"
#include "core/result.hpp"

namespace zaz {

struct BashOutput {
  std::string stdout_bytes;  // standard output, or the reduced text of both streams
  std::string stderr_bytes;  // empty when the reducer handled the run
  std::optional<core::process::ExitStatus> status;  // absent when the runner killed the process
  bool timed_out = false;
  bool aborted = false;
};

struct RunOptions {
  std::optional<uint64_t> timeout_secs;               // 0 counts as 1 second
  std::shared_ptr<std::atomic<bool>> abort;           // the session's abort flag
  // How long the pipes may stay open after the process ended before the group is killed
  // again; a reader still blocked after that (a process outside the group holds its pipe)
  // is abandoned.
  std::chrono::milliseconds drain{2000};
  // Called with the child's start options just before it starts (the sandbox goes on here).
  std::function<void(core::process::Options&)> prepare_child;
};

// What is kept of each output stream: the first kHeadBytes and the last kTailBytes; the
// bytes between are read and counted but not kept, so one command cannot fill the memory.
inline constexpr size_t kHeadBytes = 1u << 20;
inline constexpr size_t kTailBytes = 256u << 10;

core::Result<BashOutput> run_bash_command(const std::string& command, bool raw,
                                          const std::optional<std::filesystem::path>& cwd, const RunOptions& opts);

// The result text: output, error output, then the aborted / timed-out / exit-code line.
std::string format_output(const BashOutput& out);

// TOLVANE_ZAZ: unset or anything but 0/no/off/false (any case) keeps the reducer on.
bool enabled();

// SIGKILL to the whole process group led by `pid`.
void kill_process_group(pid_t pid);

// The command-output reducer's two operations, installed by the reducer when it is built in.
struct Reducer {
  std::function<std::optional<std::string>(const std::string& command)> rewrite;
  std::function<std::string(const std::string& command, const std::string& output)> filter_output;
};
void install_reducer(std::shared_ptr<const Reducer> reducer);
// Nothing when no reducer is installed or it does not handle the command.
std::optional<std::string> rewrite(const std::string& command);
// The output unchanged when no reducer is installed.
std::string filter_output(const std::string& command, const std::string& output);

// Environment variables holding the program's own secrets; they never reach a child.
void register_secret_env_names();

}  // namespace zaz
