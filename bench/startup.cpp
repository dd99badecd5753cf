// Start-up cost of the real `tolvane` executable: `tolvane cli version` (wall time and peak
// memory), and `tolvane manager` (time until /api/health answers 200, resident memory after
// two idle seconds). Each figure is the median of a fixed number of fresh processes.
// TOLVANE_BENCH_BINARY names another executable to measure (e.g. an older build).
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manager_harness.hpp"

namespace {

using namespace bench_support;

void BM_CliVersion(benchmark::State& state) {
  std::vector<double> wall_ms, rss_mib;
  for (auto _ : state) {
    DataDir dir;
    auto t0 = Clock::now();
    pid_t pid = spawn({"cli", "version"}, dir.path);
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("`tolvane cli version` did not run and exit 0");
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    wall_ms.push_back(ms);
    rss_mib.push_back(static_cast<double>(ru.ru_maxrss) / 1024);
  }
  state.counters["median_ms"] = median(wall_ms);
  state.counters["maxrss_MiB"] = median(rss_mib);
  state.SetLabel(binary());
}
BENCHMARK(BM_CliVersion)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ManagerReady(benchmark::State& state) {
  std::vector<double> ready;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    state.SetIterationTime(m.ready_ms / 1000);
    ready.push_back(m.ready_ms);
  }
  state.counters["median_ms"] = median(ready);
  state.SetLabel(binary());
}
BENCHMARK(BM_ManagerReady)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Resident memory of a manager that has served one health request and then idled 2 s.
void BM_ManagerIdleMemory(benchmark::State& state) {
  std::vector<double> rss_mib;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double mib = vm_rss_mib(m.pid);
    if (mib < 0) {
      state.SkipWithError("the manager's /proc status could not be read");
      return;
    }
    rss_mib.push_back(mib);
  }
  state.counters["idle_VmRSS_MiB"] = median(rss_mib);
  state.SetLabel(binary());
}
BENCHMARK(BM_ManagerIdleMemory)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
