// Dispatch overhead of one native tool call: argument parsing, routing through the tool table
// and the hop to the blocking pool and back, measured with the cheap `datetime` tool.
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/dispatch/native.hpp"
#include "tools/tools.hpp"

static void BM_NativeDatetimeCall(benchmark::State& state) {
  agent::dispatch::NativeRun run;
  run.tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  run.interrupt = std::make_shared<std::atomic<bool>>(false);
  const auto call = llm::ToolCallRef::make("c", "datetime", "{}");
  for (auto _ : state) benchmark::DoNotOptimize(agent::dispatch::exec_native_tool(run, call));
}
BENCHMARK(BM_NativeDatetimeCall)->Unit(benchmark::kMicrosecond)->Iterations(10000);
