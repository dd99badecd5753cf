// The fs tool's search over a tree of 10,000 source-like files against `grep -rn` on the same
// tree. The tool examines at most 4,000 files per call by design, so a second pair runs on a
// tree of 4,000 files, where both read every file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

// A tree of `files` files in folders of 100, each about 2 KB of code-like lines; one file in
// 500 holds the rare word.
struct Tree {
  core::TempDir dir;
  explicit Tree(int files) : dir(std::move(*core::TempDir::create("tv-bench-fs-"))) {
    std::string body;
    for (int l = 0; l < 48; ++l)
      body += "    let value_" + std::to_string(l) + " = compute(input, " + std::to_string(l * 7) + ");\n";
    for (int i = 0; i < files; ++i) {
      fs::path folder = dir.path() / ("mod" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(folder);
      std::ofstream f(folder / ("file" + std::to_string(i) + ".rs"));
      f << "fn item_" << i << "() {\n" << body;
      if (i % 500 == 250) f << "    // zqxrareword marks this file\n";
      f << "}\n";
    }
  }
};

Tree& tree(int files) {
  static Tree big(10000);
  static Tree small(4000);
  return files == 10000 ? big : small;
}

void BM_FsSearch(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  tools::Tools handle(tools::ToolContext{t.dir.path(), std::nullopt}, nullptr, nullptr, "s", "m");
  size_t size = 0;
  for (auto _ : state) {
    std::string out = handle.fs_search(state.range(1) ? "zqx[a-z]+word" : "zqxrareword", state.range(1) != 0);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(size);
}

void BM_GrepRn(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  core::process::Options o;
  o.argv = {"grep", "-rn"};
  if (state.range(1)) o.argv.push_back("-E");
  o.argv.push_back(state.range(1) ? "zqx[a-z]+word" : "zqxrareword");
  o.argv.push_back(".");
  o.cwd = t.dir.path();
  for (auto _ : state) {
    auto r = core::process::run(o);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Arguments: number of files in the tree, regular expression (1) or literal (0).
BENCHMARK(BM_FsSearch)->Args({10000, 0})->Args({10000, 1})->Args({4000, 0})->Args({4000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRn)->Args({10000, 0})->Args({10000, 1})->Args({4000, 0})->Args({4000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
