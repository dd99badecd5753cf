// The plugin manager's `reload` plus `list_json` over 200 installed plugin folders (each with
// a manifest, tools, nodes, a connector and some Markdown content), beside `find` listing the
// same folders' manifests. Each figure is the median over the iterations; `ratio` is ours
// over find's (target: under 20 ms, within 3x of find).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tempfile.hpp"
#include "plugins/manager.hpp"
#include "reference_child.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::ms_since;

constexpr int kPlugins = 200;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

void BM_PluginReloadAndList(benchmark::State& state) {
  auto dir = core::TempDir::create("bench-plugins-");
  auto bundled = core::TempDir::create("bench-bundled-");  // no bundled plugins: only the installed ones are read
  if (!dir.ok() || !bundled.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("TOLVANE_PLUGINS_DIR", bundled->path().c_str(), 1);
  const fs::path root = dir->path() / "config" / "plugins";
  for (int i = 0; i < kPlugins; ++i) {
    const std::string n = "plugin-" + std::to_string(i);
    const fs::path p = root / n;
    write(p / ".claude-plugin" / "plugin.json",
          "{\"name\":\"" + n + "\",\"version\":\"1.0." + std::to_string(i) +
              "\",\"description\":\"A plugin\",\"tolvane\":{\"title\":\"Plugin\",\"runtime\":{\"type\":\"node\","
              "\"entry\":\"main.js\"},\"apiAlias\":\"p" + std::to_string(i) + "\"}}");
    write(p / "tools.json", "[{\"name\":\"" + n + "_a\",\"parameters\":{\"type\":\"object\"}},{\"name\":\"" + n + "_b\"}]");
    write(p / "nodes.json", "[{\"kind\":\"" + n + ".node\",\"outputs\":[\"ok\",\"error\"]}]");
    write(p / "connectors" / (n + "-chat") / "connector.toml", "name = \"" + n + "-chat\"\nversion = \"1.0\"\n");
    write(p / "skills" / "one" / "SKILL.md", "# one");
    write(p / "commands" / "run.md", "run");
  }
  auto m = plugins::manager::PluginManager::create(dir->path());
  if (m->list().size() != kPlugins) {
    state.SkipWithError("not every plugin was read");
    return;
  }
  const std::vector<std::string> find = {"find", root.string(), "-maxdepth", "3", "-path", "*/.claude-plugin/plugin.json"};
  bench_support::Timings t;
  std::vector<double> reload_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    m->reload();
    reload_ms.push_back(ms_since(t0));
    auto list = m->list_json();
    const double took = ms_since(t0);
    benchmark::DoNotOptimize(list);
    if (list["plugins"].size() != kPlugins) {
      state.SkipWithError("the list lost plugins");
      return;
    }
    t.own(state, took);
    if (!t.reference(state, find)) return;
  }
  t.report(state, "find");
  state.counters["reload_ms"] = bench_support::median(reload_ms);
  ::unsetenv("TOLVANE_PLUGINS_DIR");
}
BENCHMARK(BM_PluginReloadAndList)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
