// Desktop control against the stock tools, on the X display named by DISPLAY (run it under
// Xvfb, e.g. `Xvfb :99 -screen 0 3136x1764x24 &` then `DISPLAY=:99 bench_desktop_control`):
// capture with reduction and encoding against `import` alone, and typing 1,000 characters
// against `xdotool type --delay 0`.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "computer_use/capture.hpp"
#include "computer_use/input.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

// Times screen capture and typing through computer_use beside external programs doing comparable
// work on the same display. Each benchmark first asks no_display and returns before its loop when
// DISPLAY is unset or empty. The two that launch a program go through run_or_fail, so starting the
// process is part of their figure. Both typing benchmarks send the same kText.
bool no_display(benchmark::State& state) {
  const char* d = std::getenv("DISPLAY");
  if (d && *d) return false;
  state.SkipWithError("DISPLAY is not set");
  return true;
}

void run_or_fail(benchmark::State& state, std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  auto r = core::process::run(o);
  if (!r || !r->status.success()) state.SkipWithError("the program failed");
}

void BM_CaptureReduceEncode(benchmark::State& state) {
  if (no_display(state)) return;
  for (auto _ : state) {
    auto shot = computer_use::capture_screen();
    if (!shot) state.SkipWithError(shot.error().message.c_str());
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_CaptureReduceEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportAlone(benchmark::State& state) {
  if (no_display(state)) return;
  auto dir = core::TempDir::create("bench-import-");
  // The directory is made before the loop, so its creation is not timed, and every iteration
  // writes to this one path.
  const std::string path = (dir->path() / "shot.png").string();
  for (auto _ : state) run_or_fail(state, {"import", "-window", "root", path});
}
BENCHMARK(BM_ImportAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

const std::string kText = [] {
  std::string s;
  // The alphabet repeats every 26 characters: i = 25 gives 'z', i = 26 starts again at 'a', and
  // the last, i = 999, gives 'l' (999 % 26 = 11).
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

void BM_TypeThousand(benchmark::State& state) {
  if (no_display(state)) return;
  // One shared flag serves all iterations; it starts false and nothing here sets it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state)
    if (auto r = computer_use::input::type_text(kText, flag); !r) state.SkipWithError(r.error().message.c_str());
}
BENCHMARK(BM_TypeThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_XdotoolTypeThousand(benchmark::State& state) {
  if (no_display(state)) return;
  for (auto _ : state) run_or_fail(state, {"xdotool", "type", "--delay", "0", kText});
}
BENCHMARK(BM_XdotoolTypeThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
