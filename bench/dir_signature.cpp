// The folder watch's listing: a folder of 10,000 files read into names and modification
// times, as each pass of the watch does for every watched folder; beside it `find` printing
// the same names and times, the cost of one directory read and a metadata read per file in a
// separate process (the "find_ms" counter, one run per iteration batch).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/dir_signature.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static core::TempDir dir = [] {
    core::TempDir d = std::move(*core::TempDir::create("tolvane-bench-"));
    for (int i = 0; i < 10000; ++i) std::ofstream(d.path() / ("scan-" + std::to_string(i) + ".pdf")) << i;
    fs::create_directory(d.path() / "processed");
    return d;
  }();
  return dir.path();
}

double find_ms() {
  core::process::Options o;
  o.argv = {"find", folder().string(), "-maxdepth", "1", "-type", "f", "-printf", "%f %T@\n"};
  const auto start = std::chrono::steady_clock::now();
  auto r = core::process::run(o);
  const auto end = std::chrono::steady_clock::now();
  if (!r || !r->status.success()) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_DirSignature(benchmark::State& state) {
  const fs::path& d = folder();
  for (auto _ : state) {
    auto sig = core::dir_signature(d.string());
    if (sig.size() != 10000) state.SkipWithError("the listing is incomplete");
    benchmark::DoNotOptimize(sig);
  }
  state.counters["find_ms"] = find_ms();
}
BENCHMARK(BM_DirSignature)->Unit(benchmark::kMillisecond);

}  // namespace
