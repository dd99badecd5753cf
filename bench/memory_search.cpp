// Memory search over 1,000 and 10,000 entry files against the floor of a plain text search
// of the same folder (`grep -c -r`, run as a child process), with p50 and p99 per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "memory/service.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder_of(size_t n) {
  static std::map<size_t, std::pair<core::TempDir, fs::path>> made;
  auto it = made.find(n);
  if (it == made.end()) {
    auto tmp = core::TempDir::create("tolvane-bench-mem");
    fs::path dir = tmp->path() / "memory";
    const char* words[] = {"deploy", "script", "tea", "coffee", "build", "server", "client", "notes", "release",
                           "review", "budget", "travel", "python", "rust", "docs", "meeting"};
    for (size_t i = 0; i < n; ++i) {
      memory::MemoryEntry e;
      e.id = "m" + std::to_string(i);
      e.tags = {words[i % 16], words[(i / 16) % 16]};
      e.created = e.updated = 1'700'000'000 - i * 600;
      for (int w = 0; w < 30; ++w) e.body += std::string(words[(i * 7 + w * 3) % 16]) + " ";
      (void)memory::MemoryStore::save(dir, e);
    }
    it = made.emplace(n, std::pair{std::move(*tmp), dir}).first;
  }
  return it->second.second;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}

void BM_MemorySearch(benchmark::State& state) {
  auto svc = memory::MemoryService::from_roots({folder_of(static_cast<size_t>(state.range(0)))});
  timed(state, [&] { benchmark::DoNotOptimize(svc.search("deploy scripts review", 10)); });
}

void BM_GrepCount(benchmark::State& state) {
  core::process::Options opts;
  opts.argv = {"grep", "-c", "-r", "deploy", folder_of(static_cast<size_t>(state.range(0))).string()};
  timed(state, [&] { benchmark::DoNotOptimize(core::process::run(opts)); });
}

BENCHMARK(BM_MemorySearch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_GrepCount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
