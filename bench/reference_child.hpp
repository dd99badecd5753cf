// The reference command of a benchmark, started by the benchmark itself: spawned straight
// from this process with its output thrown away, so that its figure is the command's own
// work and the start of a process, without the waits of a general runner's output loop.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace bench_support {

// Milliseconds from the start of `argv` to its end, or -1 when it could not start or ended
// with a status other than those in `ok_statuses`.
inline double reference_ms(const std::vector<std::string>& argv, std::vector<int> ok_statuses = {0}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status)) return -1;
  for (int s : ok_statuses)
    if (WEXITSTATUS(status) == s) return ms;
  return -1;
}

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The figures of a benchmark that times its own work and a reference command per iteration.
struct Timings {
  std::vector<double> ms, references;

  // One iteration's own time, given to the benchmark as its manual time.
  void own(benchmark::State& state, double took) {
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
  }
  // One run of the reference; false (the benchmark skipped with an error) when it failed.
  bool reference(benchmark::State& state, const std::vector<std::string>& argv, std::vector<int> ok = {0}) {
    const double took = bench_support::reference_ms(argv, std::move(ok));
    if (took < 0) {
      state.SkipWithError((argv.front() + " did not run").c_str());
      return false;
    }
    references.push_back(took);
    return true;
  }
  // median_ms, best_ms, <name>_ms (the reference's median), <name>_best_ms and ratio (the
  // medians' quotient).
  void report(benchmark::State& state, const std::string& name) const {
    if (ms.empty() || references.empty()) return;
    state.counters["median_ms"] = median(ms);
    state.counters["best_ms"] = *std::min_element(ms.begin(), ms.end());
    state.counters[name + "_ms"] = median(references);
    state.counters[name + "_best_ms"] = *std::min_element(references.begin(), references.end());
    state.counters["ratio"] = median(ms) / median(references);
  }
};

}  // namespace bench_support
