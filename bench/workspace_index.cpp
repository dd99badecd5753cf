// The workspace search index over a 2,000-file source tree (this repository's own sources of
// up to 3.5 KB, copied round-robin into 20 folders): the first refresh of a fresh index (walk, read,
// chunk, postings, both index files written) and a warm search (the refresh interval not yet
// passed, so only ranking and snippets), each beside `rg -l` for the same words over the same
// tree ("rg_ms", one run per measurement). The figures to meet: the first refresh within 3x
// of rg, a warm search under 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/tempfile.hpp"
#include "reference_child.hpp"
#include "workspace_index/registry.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kQuery = "channel store mutex";

const fs::path& tree() {
  static core::TempDir dir = [] {
    core::TempDir d = std::move(*core::TempDir::create("tolvane-bench-index-"));
    std::vector<fs::path> sources;
    for (const char* top : {"src", "libs"})
      for (auto& e : fs::recursive_directory_iterator(fs::path(TOLVANE_SOURCE_DIR) / top))
        // Files up to 3.5 KB: 2,000 of them (with the chunks' overlaps) stay under the
        // index's 8,000,000-byte cap, which larger ones would pass and disable the index.
        if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") &&
            e.file_size() <= 3500)
          sources.push_back(e.path());
    for (int i = 0; i < 2000; ++i) {
      const fs::path& from = sources[static_cast<size_t>(i) % sources.size()];
      fs::path to = d.path() / "tree" / ("pkg" + std::to_string(i % 20)) / (std::to_string(i) + "_" + from.filename().string());
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to);
    }
    return d;
  }();
  return dir.path();
}

// The fastest of five runs of rg over the tree (its status 1 would mean no file matched).
double rg_ms() {
  const std::vector<std::string> rg = {"rg", "-l", "-e", "channel", "-e", "store", "-e", "mutex",
                                       (tree() / "tree").string()};
  double best = -1;
  for (int i = 0; i < 5; ++i) {
    const double ms = bench_support::reference_ms(rg);
    if (ms < 0) return -1;
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

void BM_FirstRefresh(benchmark::State& state) {
  const fs::path root = tree() / "tree";
  int round = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A fresh data folder each time: nothing to reuse, both files written.
    const fs::path data = tree() / ("data" + std::to_string(round++));
    workspace_index::IndexRegistry reg(data, std::nullopt, core::system_clock());
    benchmark::DoNotOptimize(reg.search(root, kQuery, 10, std::nullopt));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    state.SetLabel(reg.status(root));
    fs::remove_all(data);
    state.ResumeTiming();
  }
  const double rg = rg_ms();
  std::sort(ms.begin(), ms.end());
  state.counters["rg_ms"] = rg;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["best_ms"] = ms.front();
  state.counters["ratio"] = rg > 0 ? ms[ms.size() / 2] / rg : 0;  // target: at most 3
}
// CPU time counts every thread of the process: the refresh reads and counts on several.
BENCHMARK(BM_FirstRefresh)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

void BM_WarmSearch(benchmark::State& state) {
  const fs::path root = tree() / "tree";
  workspace_index::IndexRegistry reg(tree() / "warm", std::nullopt, core::system_clock(), std::chrono::hours(1));
  (void)reg.search(root, kQuery, 10, std::nullopt);
  std::string answer;
  for (auto _ : state) benchmark::DoNotOptimize(answer = reg.search(root, kQuery, 10, std::nullopt));
  const double rg = rg_ms();
  state.counters["rg_ms"] = rg;
  size_t listed = 0;
  for (size_t at = answer.find("score="); at != std::string::npos; at = answer.find("score=", at + 1)) ++listed;
  state.counters["files_listed"] = static_cast<double>(listed);
  state.SetLabel(reg.status(root));
}
BENCHMARK(BM_WarmSearch)->Unit(benchmark::kMillisecond);

}  // namespace
