// Reading and writing back a workflow document of 500 nodes (each with settings and one
// interaction) and 499 edges: the draft file's form, from text and to pretty text. The
// python3 figure is json.loads / json.dumps(indent=2) on the same text, for the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "workflows/document.hpp"

namespace {

std::string document_text() {
  workflows::Workflow w;
  w.id = "large";
  w.name = "Five hundred steps";
  w.budget = {2.5, 600};
  w.meta.deliver_to = {"tg|42"};
  for (int i = 0; i < 500; ++i) {
    workflows::Node n;
    n.id = "n" + std::to_string(i);
    n.kind = i == 0 ? "start.on_demand" : "act.agent";
    n.label = "Step " + std::to_string(i);
    n.routes = {"done", "in", "out"};
    n.extra = core::json::Json::object();
    n.extra["staff"] = "ann";
    n.extra["task"] = "Summarise ${n" + std::to_string(i) + ".result} for the morning brief, in three lines.";
    n.extra["workspace"] = "team";
    workflows::NodeInteraction note;
    note.id = "i" + std::to_string(i);
    note.kind = "note";
    note.config = core::json::Json::object();
    note.config["content"] = "done ${text}";
    n.interactions.push_back(note);
    w.nodes.push_back(n);
    if (i > 0) w.edges.push_back({"n" + std::to_string(i - 1), n.id, "done"});
  }
  return w.to_pretty();
}

const std::string& text() {
  static const std::string t = document_text();
  return t;
}

void BM_ReadWorkflow500(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(workflows::Workflow::from_text(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// The JSON parse alone (repeated member names kept), the part of reading the records build on.
void BM_ParseOnly500(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::json::parse_strict(text()));
}

void BM_WriteWorkflow500(benchmark::State& state) {
  const auto wf = workflows::Workflow::from_text(text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(wf.to_pretty());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// python3 on the same text, timed inside python (start-up excluded), in ms per call.
void BM_Python3LoadsDumps(benchmark::State& state) {
  const std::string path = "/tmp/bench_workflow_500.json";
  std::ofstream(path) << text();
  const std::string cmd =
      "python3 -c \"import json,time;t=open('" + path + "').read();n=50;"
      "a=time.perf_counter();[json.loads(t) for _ in range(n)];b=time.perf_counter();v=json.loads(t);"
      "[json.dumps(v,indent=2,ensure_ascii=False) for _ in range(n)];c=time.perf_counter();"
      "print((b-a)/n*1e3,(c-b)/n*1e3)\"";
  double loads = 0, dumps = 0;
  for (auto _ : state) {
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%lf %lf", &loads, &dumps) != 2) state.SkipWithError("python3 did not answer");
    if (p) pclose(p);
  }
  state.counters["loads_ms"] = loads;
  state.counters["dumps_ms"] = dumps;
}

BENCHMARK(BM_ReadWorkflow500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWorkflow500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python3LoadsDumps)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
