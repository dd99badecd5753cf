// The durable-rules block, which is built afresh for every system prompt, over a rules
// folder of 200 rule files in the form the wisdom apply writes (target: under 2 ms a call).
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/tempfile.hpp"
#include "wisdom/rules.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& data_dir_with_rules() {
  static auto tmp = core::TempDir::create("tolvane-bench-rules");
  static const fs::path dir = [] {
    fs::path d = tmp->path();
    fs::create_directories(wisdom::rules_dir(d));
    for (int i = 0; i < 200; ++i) {
      wisdom::Correction c;
      c.intent = "Rule number " + std::to_string(i) + ": never modify generated lock files by hand, regenerate them.";
      c.category = "rule";
      std::ofstream(wisdom::rules_dir(d) / (wisdom::slugify(c.intent) + ".md")) << wisdom::build_proposal(c).artifact;
    }
    return d;
  }();
  return dir;
}

void BM_RulesSystemHint200(benchmark::State& state) {
  const fs::path& dir = data_dir_with_rules();
  for (auto _ : state) benchmark::DoNotOptimize(wisdom::rules_system_hint(dir, "main"));
}
BENCHMARK(BM_RulesSystemHint200)->Unit(benchmark::kMicrosecond);

}  // namespace
