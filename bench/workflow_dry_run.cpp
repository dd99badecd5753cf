// The dry run of a 100-node workflow with 300 edges: a start node, then 99 nodes of mixed
// kinds (agents, notify templates, conditions, file and room actions, reply waits), each
// node with three edges forward. The target is under 2 ms per dry run.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>

#include "app_state/app_state.hpp"
#include "core/tempfile.hpp"
#include "workflows/engine/runtime/dry_run.hpp"

namespace {

workflows::Workflow graph() {
  constexpr std::array kKinds{"act.agent", "act.notify", "route.condition", "act.file.write", "act.group.post",
                              "wait.reply", "act.web", "act.routine", "route.parallel"};
  workflows::Workflow w;
  w.id = "bench";
  for (int i = 0; i < 100; ++i) {
    workflows::Node n;
    n.id = "n" + std::to_string(i);
    n.kind = i == 0 ? "start.on_demand" : kKinds[i % kKinds.size()];
    n.extra = {{"staff", "ann"},
               {"template", "step ${n" + std::to_string(i > 0 ? i - 1 : 0) + ".result} for ${who}"},
               {"field", "who"},
               {"pattern", "^b.b$"},
               {"group", "sales"},
               {"timeout_secs", "2h"}};
    w.nodes.push_back(std::move(n));
  }
  // Three edges from each of the first 100 nodes, skipping ahead (the last ones wrap back).
  for (int i = 0; i < 100; ++i)
    for (int step : {1, 2, 5}) {
      const char* route = i % 9 == 5 ? (step == 1 ? "reply" : "timeout") : i % 9 == 2 ? "in" : "done";
      w.edges.push_back({"n" + std::to_string(i), "n" + std::to_string((i + step) % 100), route});
    }
  return w;
}

void BM_DryRun100Nodes300Edges(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-bench-dry");
  if (!tmp.ok()) {
    state.SkipWithError(tmp.error().message.c_str());
    return;
  }
  auto app = app_state::AppState::new_in_dir(tmp->path());
  const workflows::Workflow w = graph();
  const core::json::Json payload = {{"who", "bob"}};
  size_t lines = 0;
  for (auto _ : state) {
    auto trace = workflows::engine::dry_run(*app, "ws", w, "on_demand", payload);
    if (!trace.ok()) {
      state.SkipWithError(trace.error().message.c_str());
      break;
    }
    lines = trace->size();
    benchmark::DoNotOptimize(trace);
  }
  state.counters["trace_lines"] = static_cast<double>(lines);
  state.counters["edges"] = static_cast<double>(w.edges.size());
}
BENCHMARK(BM_DryRun100Nodes300Edges)->Unit(benchmark::kMicrosecond);

}  // namespace
