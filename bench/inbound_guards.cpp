// The two guards every inbound message passes on the dispatcher task: dedup_ok on a full
// dedup.json (2,000 keys) and is_own_echo on a full outbound-echo.json (400 entries, none
// matching, so the whole list is read). Target: under 5 ms per message for both together.
#include <benchmark/benchmark.h>

#include <chrono>

#include "connectors/routing/guards.hpp"
#include "core/tempfile.hpp"

namespace {

namespace routing = connectors::routing;

// A data folder with full files: 2,000 young dedup keys and 400 echo entries.
struct FullFiles {
  core::TempDir dir = *core::TempDir::create("inbound-guards");
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  FullFiles() {
    for (int i = 0; i < 2000; ++i) routing::dedup_ok_at(dir.path(), "tg1:seed-" + std::to_string(i), now - 3600 + i);
    for (int i = 0; i < 400; ++i)
      routing::record_outbound_at(dir.path(), "web1", "peer " + std::to_string(i),
                                  "an outgoing message of some length, number " + std::to_string(i),
                                  static_cast<uint64_t>(now));
  }
};

void run(benchmark::State& state, bool dedup, bool echo) {
  FullFiles f;
  uint64_t n = 0;
  for (auto _ : state) {
    if (dedup) benchmark::DoNotOptimize(routing::dedup_ok_at(f.dir.path(), "tg1:new-" + std::to_string(n++), f.now));
    if (echo)
      benchmark::DoNotOptimize(routing::is_own_echo_at(f.dir.path(), false, "web1", "someone else", "",
                                                       "a fresh inbound text that matches nothing", f.now));
  }
}

void BM_GuardsPerMessage(benchmark::State& state) { run(state, true, true); }
void BM_DedupOnly(benchmark::State& state) { run(state, true, false); }
void BM_EchoOnly(benchmark::State& state) { run(state, false, true); }
BENCHMARK(BM_GuardsPerMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DedupOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoOnly)->Unit(benchmark::kMillisecond);

}  // namespace
