// The two guards every inbound message passes on the dispatcher task: dedup_ok on a full
// dedup.json (2,000 keys) and is_own_echo on a full outbound-echo.json (400 entries, none
// matching, so the whole list is read). Target: under 5 ms per message for both together.
#include <benchmark/benchmark.h>

#include <chrono>

#include "connectors/routing/guards.hpp"
#include "core/tempfile.hpp"

namespace {

namespace routing = connectors::routing;

void BM_GuardsPerMessage(benchmark::State& state) {
  auto dir = core::TempDir::create("inbound-guards");
  const auto& root = dir->path();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 2000; ++i) routing::dedup_ok_at(root, "tg1:seed-" + std::to_string(i), now - 3600 + i);
  for (int i = 0; i < 400; ++i)
    routing::record_outbound_at(root, "web1", "peer " + std::to_string(i),
                                "an outgoing message of some length, number " + std::to_string(i),
                                static_cast<uint64_t>(now));
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string key = "tg1:new-" + std::to_string(n++);
    benchmark::DoNotOptimize(routing::dedup_ok_at(root, key, now));
    benchmark::DoNotOptimize(routing::is_own_echo_at(root, false, "web1", "someone else", "",
                                                     "a fresh inbound text that matches nothing", now));
  }
}
BENCHMARK(BM_GuardsPerMessage)->Unit(benchmark::kMillisecond);

}  // namespace
