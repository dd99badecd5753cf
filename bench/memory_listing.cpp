// The memory view's listing: 5,000 entries in a workspace, a channel and a company folder,
// read, sorted, filtered, labelled and written as the answer's JSON, as GET /api/memories
// does; beside it `rg -c` over the same files, the floor of reading them at all, run by the
// same benchmark after each listing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api/memory/memory.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "memory/entry.hpp"
#include "memory/service.hpp"
#include "reference_child.hpp"

namespace {

namespace fs = std::filesystem;

struct Folders {
  std::unique_ptr<core::TempDir> dir;
  fs::path company, workspace, channel, channels;
};

const Folders& folders() {
  static Folders f = [] {
    Folders out;
    out.dir = std::make_unique<core::TempDir>(std::move(*core::TempDir::create("tolvane-bench-")));
    const fs::path d = out.dir->path();
    out.company = d / "ai" / "companies" / "default" / "memory";
    out.workspace = d / "ai" / "sessions" / "repo-0123456789abcdef" / "memory";
    out.channels = d / "ai" / "channels";
    out.channel = out.channels / "tg_1" / "memory";
    const fs::path roots[] = {out.workspace, out.channel, out.company};
    for (int i = 0; i < 5000; ++i) {
      memory::MemoryEntry e;
      e.id = "m" + std::to_string(i);
      e.kind = i % 3 ? "fact" : "task";
      e.tags = {"tag" + std::to_string(i % 17), "project"};
      e.body = "Entry " + std::to_string(i) + ": the deploy script for service " + std::to_string(i % 50) +
               " lives in tools/deploy and needs the staging key before it runs.";
      e.created = e.updated = 1'700'000'000 + static_cast<uint64_t>(i * 7919 % 5000);
      (void)memory::MemoryStore::save(roots[i % 3], e);
    }
    return out;
  }();
  return f;
}

// Each iteration times the listing and then one run of `rg -c` over the same three folders:
// the counters give both medians, the best listing and `ratio`, ours over rg's (target:
// under 50 ms). The CPU column counts every thread of this process.
void BM_ListMemories(benchmark::State& state) {
  const auto& f = folders();
  if (core::process::find_program("rg").empty()) {
    state.SkipWithError("rg is not installed");
    return;
  }
  auto svc = memory::MemoryService::from_roots({f.workspace, f.channel, f.company});
  api::MemoryListQuery q;
  if (state.range(0)) q.query = "STAGING";
  const std::vector<std::string> rg = {"rg", "-c", "staging", f.workspace.string(), f.channel.string(),
                                       f.company.string()};
  size_t bytes = 0;
  bench_support::Timings t;
  for (auto _ : state) {
    const auto t0 = bench_support::Clock::now();
    auto body = api::memory_list_entries(svc.list_with_scope(), q, f.company, f.channels).dump();
    const double took = bench_support::ms_since(t0);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
    t.own(state, took);
    if (!t.reference(state, rg)) return;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  t.report(state, "rg");
}
BENCHMARK(BM_ListMemories)->Arg(0)->Arg(1)->UseManualTime()->MeasureProcessCPUTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Reading and sorting alone: the share of the listing that the files cost.
void BM_LoadOnly(benchmark::State& state) {
  const auto& f = folders();
  auto svc = memory::MemoryService::from_roots({f.workspace, f.channel, f.company});
  for (auto _ : state) benchmark::DoNotOptimize(svc.list_with_scope());
}
BENCHMARK(BM_LoadOnly)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
