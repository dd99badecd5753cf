// A code action with a loop of one million passes doing integer arithmetic and text work,
// run by the interpreter and by python3 (a child process) on the same program. The
// "ratio" counter is interpreter time / python3 time (python3's start-up subtracted).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/process.hpp"
#include "executor/exec.hpp"

namespace {

const char* kProgram =
    "total = 0\n"
    "count = 0\n"
    "s = ''\n"
    "for i in range(1000):\n"
    "    for j in range(1000):\n"
    "        total = total + i * j + 1\n"
    "        t = str(j)\n"
    "        if t.startswith('9'):\n"
    "            count += 1\n"
    "        s = t + 'x'\n"
    "print(total, count, len(s))\n";

const char* kExpected = "249501250000 111000 4";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall time of python3 running `code`, or a negative value when it failed.
double python_seconds(const std::string& code, std::string* out) {
  core::process::Options opts;
  opts.argv = {"python3", "-c", code};
  auto t0 = std::chrono::steady_clock::now();
  auto r = core::process::run(opts);
  double s = seconds_since(t0);
  if (!r.ok() || !r->status.success()) return -1;
  if (out) *out = r->out;
  return s;
}

void BM_InterpreterLoop(benchmark::State& state) {
  executor::exec::PythonExecutor ex;
  for (auto _ : state) {
    auto r = ex.execute(kProgram, nullptr);
    if (!r.ok() || r->output != kExpected) {
      state.SkipWithError("interpreter gave a wrong result");
      return;
    }
    benchmark::DoNotOptimize(r->output);
  }
}
BENCHMARK(BM_InterpreterLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InterpreterVsPython3(benchmark::State& state) {
  executor::exec::PythonExecutor ex;
  double ours = 0, py = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = ex.execute(kProgram, nullptr);
    ours += seconds_since(t0);
    std::string py_out;
    double startup = python_seconds("pass", nullptr);
    double whole = python_seconds(kProgram, &py_out);
    if (!r.ok() || whole < 0 || startup < 0 || py_out != std::string(kExpected) + "\n") {
      state.SkipWithError("the two runs disagree or python3 is missing");
      return;
    }
    py += whole - startup;
    ++n;
  }
  state.counters["interpreter_ms"] = ours / n * 1000;
  state.counters["python3_ms"] = py / n * 1000;
  state.counters["ratio"] = ours / py;
}
BENCHMARK(BM_InterpreterVsPython3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
