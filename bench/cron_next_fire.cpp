// The next fire time of a cron expression: the worst case searches all 366 days.
#include <benchmark/benchmark.h>

#include <chrono>

#include "workflows/scheduler/cron.hpp"

namespace {

void next_fire(benchmark::State& state, const char* cron) {
  const auto after = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(workflows::scheduler::next_fire_iso(cron, after));
  state.SetLabel(cron);
}

void BM_NextFireNever(benchmark::State& state) { next_fire(state, "0 0 30 2 *"); }
void BM_NextFireOverMaxMinutes(benchmark::State& state) { next_fire(state, "70-80 * * * *"); }

BENCHMARK(BM_NextFireNever)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextFireOverMaxMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
