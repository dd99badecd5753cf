// GET /api/runs over 50 published workflows with 200 stored runs each (10,000 run records,
// every one read and parsed per request) from a real manager, on one kept-alive connection:
// the best and the median request time (the goal is under 300 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "manager_harness.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/run.hpp"

namespace {

using bench_support::fs::path;
using core::json::Json;

constexpr int kWorkflows = 50;
constexpr int kRunsEach = 200;

void write(const path& p, const std::string& text) {
  bench_support::fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Published workflows wf-00..wf-49 in workspace "w1", each with its runs and index lines.
void fill(const path& data) {
  for (int w = 0; w < kWorkflows; ++w) {
    char id[16];
    std::snprintf(id, sizeof id, "wf-%02d", w);
    workflows::Published pub;
    pub.version = "v1";
    pub.published_at = "2026-01-01T00:00:00.000000+00:00";
    pub.doc.id = id;
    pub.doc.name = std::string("Workflow ") + id;
    write(data / "config" / "ai" / "workflows" / "w1" / ".published" / (std::string(id) + ".json"), pub.to_pretty());
    std::string index;
    for (int r = 0; r < kRunsEach; ++r) {
      char rid[16];
      std::snprintf(rid, sizeof rid, "r%04d%07d", w, r);
      workflows::engine::Run run;
      run.id = rid;
      run.workflow_id = id;
      run.version = "v1";
      run.trigger = Json{{"kind", "on_demand"}};
      run.status = "done";
      run.context = Json{{"topic", "weekly digest"}, {"peer", "alice"}, {"s1.result", "ok"}};
      for (const char* node : {"s1", "a1", "n1"})
        run.hops.push_back({node, "done", "2026-01-01T00:00:01.000000+00:00"});
      run.started_at = "2026-01-01T00:00:00.000000+00:00";
      run.finished_at = "2026-01-01T00:00:02.000000+00:00";
      write(data / "runs" / id / (std::string(rid) + ".json"), core::json::dump_pretty(run.to_json()));
      index += Json{{"id", rid}, {"workflow_id", id}, {"status", "running"}, {"cost", 0},
                    {"started_at", run.started_at}}.dump() + "\n";
    }
    write(data / "runs" / id / "index.jsonl", index);
  }
}

void BM_ListAllRuns(benchmark::State& state) {
  bench_support::StartedManager m(fill);
  auto bytes = bench_support::time_gets(state, m, "/api/runs", [](const bench_support::Answer& a) {
    return a.status == 200 && a.body.find("\"workflow_name\":\"Workflow wf-49\"") != std::string::npos;
  }, "the listing failed");
  if (bytes) state.counters["body_mb"] = static_cast<double>(*bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ListAllRuns)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
