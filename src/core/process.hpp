// The one way the program starts child processes: posix_spawn with an argument vector (no
// shell unless the caller runs one on purpose), the child in a process group of its own so
// the whole tree can be stopped, every other descriptor closed, and an environment scrubbed
// of the server password and registered secret variables.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"

namespace core::process {

enum class Stdio { Inherit, Null, Pipe };

struct Options {
  std::vector<std::string> argv;  // argv[0] is searched on PATH when it has no slash
  std::filesystem::path cwd;      // empty: the parent's working folder
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_remove;
  bool clear_env = false;  // start from an empty environment instead of the parent's
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  int out_fd = -1;  // when >= 0, the child's stdout goes to this descriptor (e.g. a log file)
  int err_fd = -1;
  bool new_session = false;  // setsid(): detached from our terminal (for daemons)
  // When non-zero, the child asks the kernel for this signal when the thread that started it
  // ends (the Linux parent-death signal), and the start fails with "parent died during
  // launch" (error kind -1) when that thread's process is already gone. Such a child is started with
  // fork and exec, since posix_spawn cannot run that request in the child; a failed start
  // then carries the system error's text alone, with errno as the error kind.
  int parent_death_signal = 0;
  // Landlock rulesets (descriptors) the child restricts itself with, in order, just before
  // it runs the program; it first gives up gaining privileges (no_new_privs). The caller keeps
  // the descriptors open until spawn returns. A child with rulesets is started with fork and
  // exec, and a ruleset the kernel refuses fails the start.
  std::vector<int> landlock_rulesets;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when killed by a signal
  int signal = 0;  // terminating signal, 0 when exited normally
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit code 2", "killed by signal 9"
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  // A child that was neither waited for nor detached is killed (whole group) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Takes ownership of a pipe end away from the Child (the caller closes it).
  int release_stdout();
  int release_stderr();

  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Sends `sig` to the child's whole process group.
  void kill_group(int sig);
  // Leaves the child running on its own when this object goes.
  void detach();

 private:
  friend Result<Child> spawn(const Options& opts);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool done_ = false;
  bool detached_ = false;
  ExitStatus status_;
};

Result<Child> spawn(const Options& opts);

struct RunLimits {
  std::chrono::milliseconds timeout{0};  // 0: no time limit
  std::stop_token stop;                  // cancellation kills the process group
  size_t max_output = 16u << 20;         // per stream; the rest is read and dropped
  // When non-zero, the last `keep_tail` bytes of a stream are kept as well: a stream longer
  // than max_output + keep_tail becomes its head, one line "[… N bytes left out …]" and
  // its tail, so a summary printed at the end survives.
  size_t keep_tail = 0;
  std::string input;                     // written to stdin when opts.in == Pipe
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool cancelled = false;
  bool truncated = false;
};

// Runs to completion, collecting both output streams without deadlock.
Result<Output> run(const Options& opts, const RunLimits& limits = {});

// Environment variables that never reach a child (the server password is always one).
void add_scrubbed_env_name(const std::string& name);
// The environment a child gets under `opts` ("NAME=value" entries).
std::vector<std::string> child_environment(const Options& opts);

// Looks a program up on PATH (a name with a slash is taken as it is); empty when not found
// or not executable, with the reason in `error` when given: EACCES when a candidate exists
// but may not be run, else ENOENT.
std::filesystem::path find_program(const std::string& name, int* error = nullptr);

}  // namespace core::process
