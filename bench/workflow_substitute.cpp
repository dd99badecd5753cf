// Substituting a node setting against a run's variables: a template of about 10 KB holding
// 200 placeholders over 50 text variables (`ContextBag::substitute`). The python3 figure is
// re.sub with the same pattern and a dict lookup on the same template, for the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "workflows/engine/context_bag.hpp"

namespace {

constexpr const char* kFiller = "Lorem ipsum dolor sit amet, consectetur adipisci ";  // 49 bytes

std::string template_text() {
  std::string t;
  for (int i = 0; i < 200; ++i) t += std::string(kFiller) + "${v" + std::to_string(i % 50) + "}";
  return t;
}

workflows::engine::ContextBag bag() {
  core::json::Json vars = core::json::Json::object();
  for (int i = 0; i < 50; ++i) vars["v" + std::to_string(i)] = "value number " + std::to_string(i);
  return workflows::engine::ContextBag::seed(std::move(vars));
}

void BM_Substitute10KB200(benchmark::State& state) {
  const std::string t = template_text();
  const auto b = bag();
  for (auto _ : state) benchmark::DoNotOptimize(b.substitute(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.counters["template_bytes"] = static_cast<double>(t.size());
}

// python3 on the same template, timed inside python (start-up excluded), in µs per call.
void BM_Python3ReSub(benchmark::State& state) {
  const std::string cmd =
      "python3 -c \"import re,time\n"
      "t=''.join('" + std::string(kFiller) + "'+'\\${v%d}'%(i%50) for i in range(200))\n"
      "d={'v%d'%i:'value number %d'%i for i in range(50)}\n"
      "p=re.compile(r'[$]\\{([^}]+)\\}')\n"
      "f=lambda m:d.get(m.group(1).strip(),'')\n"
      "n=2000;a=time.perf_counter()\n"
      "for _ in range(n): p.sub(f,t)\n"
      "print((time.perf_counter()-a)/n*1e6, len(t))\"";
  double us = 0, bytes = 0;
  for (auto _ : state) {
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%lf %lf", &us, &bytes) != 2) state.SkipWithError("python3 did not answer");
    if (p) pclose(p);
  }
  state.counters["python_us"] = us;
  state.counters["template_bytes"] = bytes;
}

BENCHMARK(BM_Substitute10KB200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Python3ReSub)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
