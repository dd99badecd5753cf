// The folder watch's listing: a folder of 10,000 files read into names and modification
// times, as each pass of the watch does for every watched folder; beside it `find` printing
// the same names and times, the cost of one directory read and a metadata read per file in a
// separate process. Each figure is the median over the iterations ("best_ms" the fastest);
// `ratio` is ours over find's (target: under 20 ms). The CPU column counts every thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/dir_signature.hpp"
#include "core/tempfile.hpp"
#include "reference_child.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const fs::path& folder() {
  static core::TempDir dir = [] {
    core::TempDir d = std::move(*core::TempDir::create("tolvane-bench-"));
    for (int i = 0; i < 10000; ++i) std::ofstream(d.path() / ("scan-" + std::to_string(i) + ".pdf")) << i;
    fs::create_directory(d.path() / "processed");
    return d;
  }();
  return dir.path();
}

void BM_DirSignature(benchmark::State& state) {
  const fs::path& d = folder();
  const std::vector<std::string> find = {"find", d.string(), "-maxdepth", "1", "-type", "f", "-printf", "%f %T@\n"};
  std::vector<double> ms, find_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sig = core::dir_signature(d.string());
    const double took = ms_since(t0);
    benchmark::DoNotOptimize(sig);
    if (sig.size() != 10000) {
      state.SkipWithError("the listing is incomplete");
      return;
    }
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    const double reference = bench_support::reference_ms(find);
    if (reference < 0) {
      state.SkipWithError("find did not run");
      return;
    }
    find_ms.push_back(reference);
  }
  state.counters["median_ms"] = median(ms);
  state.counters["best_ms"] = *std::min_element(ms.begin(), ms.end());
  state.counters["find_ms"] = median(find_ms);
  state.counters["find_best_ms"] = *std::min_element(find_ms.begin(), find_ms.end());
  state.counters["ratio"] = median(ms) / median(find_ms);
}
BENCHMARK(BM_DirSignature)->UseManualTime()->MeasureProcessCPUTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
