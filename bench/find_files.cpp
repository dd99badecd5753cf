// The file finder over a generated tree of 50,000 entries (2,500 folders of 19 files) against
// `find <root> | wc -l`, which walks the same tree and only counts. The finder also scores
// every path against the query and keeps the best 20.
#include <benchmark/benchmark.h>

#include <fstream>

#include "api/files/files.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  core::TempDir dir;
  Tree() : dir(std::move(*core::TempDir::create("tv-bench-find-"))) {
    // 50 top folders, each with 50 sub-folders of 19 files: 2,550 folders, 47,500 files.
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 50; ++b) {
        fs::path folder = dir.path() / ("pkg_" + std::to_string(a)) / ("mod-" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < 19; ++f) std::ofstream(folder / ("source_file_" + std::to_string(f) + ".rs"));
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_FindFiles(benchmark::State& state) {
  const std::string root = tree().dir.path().string();
  const char* query = state.range(0) ? "srcfile" : "main";
  size_t found = 0;
  for (auto _ : state) {
    auto hits = api::files::find_matches(root, query, "", 20);
    found = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["answered"] = static_cast<double>(found);
}

void BM_FindWcL(benchmark::State& state) {
  core::process::Options o;
  o.argv = {"sh", "-c", "find \"$0\" | wc -l", tree().dir.path().string()};
  for (auto _ : state) {
    auto r = core::process::run(o);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Argument: a query that matches no path (0) or most paths (1).
BENCHMARK(BM_FindFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindWcL)->Unit(benchmark::kMillisecond);

}  // namespace
