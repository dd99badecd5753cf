// Memory search over 2,000 and 10,000 entry files, warm (the files were searched once before
// the timed calls), against the floor of a plain text search of the same folder for the same
// words (`grep -r -i -c`, run as a child process), with p50 and p99 per call and the ratio of
// the two medians (goal: at most 0.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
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
    // Files as a user's folder holds them, left alone for a while: search keeps the parse of
    // a file only once it is a couple of seconds old.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    it = made.emplace(n, std::pair{std::move(*tmp), dir}).first;
  }
  return it->second.second;
}

std::map<int64_t, double> search_p50;

double report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return 0;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return ms[ms.size() / 2];
}

template <class F>
double timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return report(state, ms);
}

constexpr const char* kQuery = "deploy scripts review";

void BM_MemorySearch(benchmark::State& state) {
  auto svc = memory::MemoryService::from_roots({folder_of(static_cast<size_t>(state.range(0)))});
  benchmark::DoNotOptimize(svc.search(kQuery, 10));  // warm
  search_p50[state.range(0)] = timed(state, [&] { benchmark::DoNotOptimize(svc.search(kQuery, 10)); });
}

void BM_GrepCount(benchmark::State& state) {
  core::process::Options opts;
  opts.argv = {"grep", "-r", "-i", "-c", "-e", "deploy", "-e", "scripts", "-e", "review",
               folder_of(static_cast<size_t>(state.range(0))).string()};
  (void)core::process::run(opts);  // warm
  const double grep_p50 = timed(state, [&] { benchmark::DoNotOptimize(core::process::run(opts)); });
  if (grep_p50 > 0 && search_p50.count(state.range(0)))
    state.counters["search_to_grep"] = search_p50[state.range(0)] / grep_p50;
}

BENCHMARK(BM_MemorySearch)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_GrepCount)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
