// One built-in endpoint call (fresh engine runtime and context, the tv host object and its
// prelude, a small endpoint) against `node` running the same wrapped script.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/json.hpp"
#include "core/tempfile.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/helpers.hpp"

namespace {

const char* kEndpoint =
    "const m = tv.proto.vint(1, args.x) + tv.proto.str(2, 'hello');"
    "const back = tv.proto.parseMap(m);"
    "return {ok: true, n: Number(back[1]) + 1, b64: tv.base64.encode(m)};";

struct Skill {
  core::TempDir tmp = core::TempDir::create("benchskill").value();
  skills::types::Skill skill;
  Skill() {
    skill.name = "webapp-bench";
    skill.dir = tmp.path() / "config/ai/skills/webapp-bench";
    std::filesystem::create_directories(skill.dir / "server/endpoints");
    std::ofstream(skill.dir / "server/endpoints/e.js") << kEndpoint;
  }
};

void BM_EndpointCall(benchmark::State& state) {
  Skill s;
  auto args = core::json::Json{{"x", 41}};
  for (auto _ : state) {
    auto r = skills::embedded::call_endpoint(s.skill, "e", args, core::json::Json::object(), {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// node gets the same prelude (without the host functions it does not call) and the same
// wrapped endpoint; each iteration is one `node` process, as a call is one fresh runtime.
void BM_NodeSameScript(benchmark::State& state) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("node is not installed");
    return;
  }
  Skill s;
  std::string b64 =
      "globalThis.tv = {__b64enc: s => Buffer.from(s, 'latin1').toString('base64'),"
      " __b64dec: s => Buffer.from(s, 'base64').toString('latin1')};\n";
  std::string script = b64 + std::string(skills::embedded::prelude()) + "\n" +
                       skills::embedded::wrap_endpoint(kEndpoint, std::nullopt, "{\"x\":41}", "{}") +
                       ".then(t => process.stdout.write(t));\n";
  auto path = s.tmp.path() / "node_endpoint.js";
  std::ofstream(path) << script;
  std::string cmd = "node " + path.string();
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    std::string out;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    if (out.find("\"n\":42") == std::string::npos) state.SkipWithError(("node answered: " + out).c_str());
  }
}

BENCHMARK(BM_EndpointCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeSameScript)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
