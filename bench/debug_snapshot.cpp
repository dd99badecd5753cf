// The referee's snapshot and changed-file comparison on a generated tree of 20,000 source
// files (about 1 KiB each), against `find . -type f -print0 | xargs -0 sha256sum`, which reads
// and hashes the same files. Warm page cache in both.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/tempfile.hpp"
#include "debug/referee.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& tree() {
  static core::TempDir tmp = core::TempDir::create("debug-bench-").value();
  static bool made = [] {
    std::string body;
    for (int l = 0; l < 24; ++l) body += "def function_" + std::to_string(l) + "(a, b):  # a line of code\n";
    for (int i = 0; i < 20000; ++i) {
      fs::path p = tmp.path() / ("pkg" + std::to_string(i % 200)) / ("mod" + std::to_string(i) + ".py");
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << body << "# " << i << "\n";
    }
    return true;
  }();
  (void)made;
  return tmp.path();
}

void BM_SnapshotThenChangedFiles(benchmark::State& state) {
  const fs::path& root = tree();
  for (auto _ : state) {
    auto snap = debug::referee::snapshot_workspace(root);
    auto changed = debug::referee::changed_files(root, snap);
    if (snap.files.size() != 20000 || !changed.empty()) state.SkipWithError("unexpected snapshot");
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_SnapshotThenChangedFiles)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FindXargsSha256sum(benchmark::State& state) {
  const fs::path& root = tree();
  std::string cmd = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
}
BENCHMARK(BM_FindXargsSha256sum)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
