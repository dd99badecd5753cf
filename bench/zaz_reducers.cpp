// filter_output on 20 MB of pytest output and of grep output, in MB/s (target: 100 MB/s).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zaz/cmds/registry.hpp"
#include "zaz/entry.hpp"

namespace {

// Passing lines make up nearly all of the text, with one failure section at the very end, so a
// reducer has to get through the bulk to reach it.
std::string pytest_output() {
  std::string out = "============================= test session starts ==============================\n"
                    "collected 400000 items\n\n";
  // The size is tested before each append, so the text ends at 20,971,520 bytes or less than one
  // line beyond.
  for (size_t i = 0; out.size() < 20u << 20; ++i)
    out += "tests/test_module_" + std::to_string(i % 97) + ".py::test_case_" + std::to_string(i) + " PASSED [ 50%]\n";
  out += "=== FAILURES ===\n___ test_x ___\nE   assert 1 == 2\n=== 1 failed, 400000 passed in 12.00s ===\n";
  return out;
}

std::string grep_output() {
  std::string out;
  for (size_t i = 0; out.size() < 20u << 20; ++i)
    out += "src/module_" + std::to_string(i % 211) + "/file.cpp:" + std::to_string(i % 5000 + 1) +
           ":    int value = compute(" + std::to_string(i) + "); // TODO\n";
  return out;
}

void run(benchmark::State& state, const std::string& command, const std::string& text) {
  ::setenv("ZAZ_TEE", "0", 1);
  // Registered before the timed loop, so that filter_output has the reducers and their setup is
  // not measured.
  zaz::engine::set_output_reducers(zaz::cmds::output_reducers());
  size_t reduced = 0;
  for (auto _ : state) reduced = zaz::engine::filter_output(command, text).size();
  state.counters["reduced_bytes"] = static_cast<double>(reduced);
  // Throughput counts the input bytes, not the reduced ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_FilterPytest(benchmark::State& state) { run(state, "pytest", pytest_output()); }
void BM_FilterGrep(benchmark::State& state) { run(state, "grep -rn TODO src", grep_output()); }

}  // namespace

BENCHMARK(BM_FilterPytest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterGrep)->Unit(benchmark::kMillisecond);
