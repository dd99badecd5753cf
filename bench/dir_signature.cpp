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
using bench_support::Clock;
using bench_support::ms_since;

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
  bench_support::Timings t;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto sig = core::dir_signature(d.string());
    const double took = ms_since(t0);
    benchmark::DoNotOptimize(sig);
    if (sig.size() != 10000) {
      state.SkipWithError("the listing is incomplete");
      return;
    }
    t.own(state, took);
    if (!t.reference(state, find)) return;
  }
  t.report(state, "find");
}
BENCHMARK(BM_DirSignature)->UseManualTime()->MeasureProcessCPUTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
