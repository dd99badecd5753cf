// The memory view's listing: 5,000 entries in a workspace, a channel and a company folder,
// read, sorted, filtered, labelled and written as the answer's JSON, as GET /api/memories
// does; beside it `rg -c` over the same files, the floor of reading them at all.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "api/memory/memory.hpp"
#include "core/tempfile.hpp"
#include "memory/entry.hpp"
#include "memory/service.hpp"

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

void BM_ListMemories(benchmark::State& state) {
  const auto& f = folders();
  auto svc = memory::MemoryService::from_roots({f.workspace, f.channel, f.company});
  api::MemoryListQuery q;
  if (state.range(0)) q.query = "STAGING";
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = api::memory_list_entries(svc.list_with_scope(), q, f.company, f.channels).dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListMemories)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reading and sorting alone: the share of the listing that the files cost.
void BM_LoadOnly(benchmark::State& state) {
  const auto& f = folders();
  auto svc = memory::MemoryService::from_roots({f.workspace, f.channel, f.company});
  for (auto _ : state) benchmark::DoNotOptimize(svc.list_with_scope());
}
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond);

void BM_RipgrepCountFloor(benchmark::State& state) {
  const auto& f = folders();
  const std::string cmd = "rg -c staging '" + f.workspace.string() + "' '" + f.channel.string() + "' '" +
                          f.company.string() + "' > /dev/null";
  if (std::system("command -v rg > /dev/null") != 0) {
    state.SkipWithError("rg is not installed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_RipgrepCountFloor)->Unit(benchmark::kMillisecond);

}  // namespace
