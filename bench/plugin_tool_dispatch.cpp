// plugins::dispatch_tool to a running python plugin (tests/plugins/services/server.py): the
// start's fast path (a live child, no request) plus the POST to /tools/echo and the reply
// turned into text, against curl posting the same request, one curl run per iteration.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/process.hpp"
#include "net/http.hpp"
#include "plugins/calls.hpp"
#include "plugins/manager.hpp"

namespace fs = std::filesystem;

namespace {

struct Plugin {
  fs::path data;
  std::shared_ptr<plugins::manager::PluginManager> mgr;
  std::string url;

  Plugin() {
    data = fs::temp_directory_path() / ("bench-plugin-tool-" + std::to_string(::getpid()));
    const fs::path dir = data / "config" / "plugins" / "py";
    fs::create_directories(dir / ".claude-plugin");
    std::ofstream(dir / ".claude-plugin" / "plugin.json")
        << R"({"name":"py","tolvane":{"runtime":{"type":"python","entry":"server.py"}}})";
    std::ofstream(dir / "tools.json") << R"([{"name":"echo"}])";
    std::ofstream(dir / "setup.sh") << "true\n";
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "tests" / "plugins" / "services" / "server.py", dir / "server.py");
    ::setenv("TOLVANE_PLUGINS_DIR", data.c_str(), 1);
    mgr = plugins::manager::PluginManager::create(data);
    auto r = mgr->ensure_started("py");
    if (r.ok()) url = *r;
  }
  ~Plugin() {
    mgr->shutdown_all();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

// One plugin service for the whole program, started on first use.
Plugin& plugin() {
  static Plugin p;
  return p;
}

void BM_DispatchTool(benchmark::State& state) {
  Plugin& p = plugin();
  if (p.url.empty()) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  auto allow = plugins::run_approval(nullptr, guard::Policy::Allow);
  const core::json::Json args{{"x", 1}};
  for (auto _ : state) {
    auto text = plugins::dispatch_tool(allow, *p.mgr, "echo", args);
    if (text.starts_with("Error")) state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DispatchTool)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same POST through the HTTP client alone: what the dispatch adds on top of it.
void BM_ClientPost(benchmark::State& state) {
  Plugin& p = plugin();
  net::Request r;
  r.method = "POST";
  r.url = p.url + "/tools/echo";
  r.body = R"({"x":1})";
  r.headers = {{"Content-Type", "application/json"}};
  r.no_proxy = true;
  for (auto _ : state) {
    auto out = net::perform(r);
    if (!out.ok()) state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_ClientPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CurlPost(benchmark::State& state) {
  Plugin& p = plugin();
  if (p.url.empty()) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  core::process::Options o;
  o.argv = {"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"x":1})", p.url + "/tools/echo"};
  for (auto _ : state) {
    auto out = core::process::run(o);
    if (!out.ok() || !out->status.success()) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
