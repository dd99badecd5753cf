// The skill manager over 100 skill folders: a reload followed by the JSON listing, and the
// lookup of a running external server (no network traffic).
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/tempfile.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"

namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an output stream creates the file but not its directories.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void BM_ReloadAndListJson100(benchmark::State& state) {
  auto tmp = core::TempDir::create("skillbench").value();
  for (int i = 0; i < 100; ++i) {
    const std::string n = "skill-" + std::to_string(i);
    put(tmp.path() / "config/ai/skills" / n / "SKILL.md",
        "---\nname: " + n + "\ndescription: A skill that does thing " + std::to_string(i) +
            "\nenv: python\nversion: 1.0\n---\n\n# Instructions\n\nDo the thing step by step.\n");
  }
  // All 100 folders are on disk before the loop begins, so only the reload and the listing are
  // timed.
  auto m = skills::SkillManager::create(tmp.path());
  for (auto _ : state) {
    m->reload();
    auto list = m->list_json();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ReloadAndListJson100)->Unit(benchmark::kMillisecond);

void BM_EnsureRunningExternalServer(benchmark::State& state) {
  auto tmp = core::TempDir::create("skillbench").value();
  const fs::path d = tmp.path() / "config/ai/skills/srv";
  put(d / "SKILL.md", "---\nname: srv\nserver: server.py\n---\n");
  // The script takes its port from the argument after --port and answers every GET with 200 and no
  // body. The empty log_message override silences the line that BaseHTTPRequestHandler would write
  // to stderr for each request.
  put(d / "server.py",
      "import http.server,sys\np=int(sys.argv[sys.argv.index('--port')+1])\n"
      "class H(http.server.BaseHTTPRequestHandler):\n  def log_message(s,*a): pass\n"
      "  def do_GET(s): s.send_response(200); s.end_headers()\n"
      "http.server.HTTPServer(('127.0.0.1',p),H).serve_forever()\n");
  auto m = skills::SkillManager::create(tmp.path());
  // The first call is made outside the loop, so the timed calls ask for a server that was already
  // requested once. An error here ends the benchmark before anything is measured.
  if (auto r = skills::server::ensure_server(m, "srv"); !r.ok()) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = skills::server::ensure_server(m, "srv");
    benchmark::DoNotOptimize(r);
  }
  // Placed after the loop so that the shutdown adds nothing to the measured time.
  m->shutdown_all();
}
BENCHMARK(BM_EnsureRunningExternalServer)->Unit(benchmark::kMicrosecond);

}  // namespace
