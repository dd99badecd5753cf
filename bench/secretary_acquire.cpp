// acquire_browser of an app whose pooled browser is alive (the probe and the reuse) against a
// fresh launch on the same profile folder, in a real headless chromium.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/tempfile.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/manager.hpp"

namespace {

namespace pool = secretary::browser_pool;

// Times acquire_browser for one app in two states: with its browser already in the pool, and with
// none to reuse. The reuse case keeps a single browser open for the whole run and checks that
// every call returns it. The launch case closes the browser after each acquire, outside the timed
// span.
pool::LaunchPolicy policy() {
  pool::LaunchPolicy p;
  p.executable_path = "/usr/bin/chromium";
  return p;
}

// The first field is the same "bench" that BM_AcquireFreshLaunch passes to manager_close_browser;
// change both together.
const secretary::webapp::WebAppSpec kSpec{"bench", "Bench", "", ""};

void BM_AcquireReuse(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/chromium")) return state.SkipWithError("chromium is not installed");
  auto dir = core::TempDir::create("secretary-bench").value();
  secretary::manager::SecretaryManager m(dir.path());
  // The launch happens here, before the loop, so it stays out of the figures.
  auto first = pool::acquire_browser(m, policy(), "default", kSpec, false);
  if (!first) return state.SkipWithError(first.error().message.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto b = pool::acquire_browser(m, policy(), "default", kSpec, false);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!b || *b != *first) return state.SkipWithError("the pooled browser was not reused");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 200 sorted times this is index 198; the index stays below the size for any list that
  // isn't empty.
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  secretary::daemon::shutdown_all(m);
}
BENCHMARK(BM_AcquireReuse)->Unit(benchmark::kMillisecond);

void BM_AcquireFreshLaunch(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/chromium")) return state.SkipWithError("chromium is not installed");
  auto dir = core::TempDir::create("secretary-bench").value();
  secretary::manager::SecretaryManager m(dir.path());
  for (auto _ : state) {
    auto b = pool::acquire_browser(m, policy(), "default", kSpec, false);
    if (!b) return state.SkipWithError(b.error().message.c_str());
    // Without the close, the next acquire could reuse this browser; pausing keeps the closing out
    // of the launch time.
    state.PauseTiming();
    pool::manager_close_browser(m, "default", "bench");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcquireFreshLaunch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
