// What the sandbox of agent commands costs per command: `true` started plainly, then in a
// Landlock sandbox (ruleset made, private temporary folder made and removed, fork and exec),
// then in bubblewrap; and run_bash("true") under allow against deny.
#include <benchmark/benchmark.h>

#include <csignal>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "guard/guard.hpp"
#include "tools/sandbox.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using tools::sandbox::Kind;

// Measures process starts layer by layer: the command run does nothing, so the time is that of
// starting it and of what surrounds it. run_true is the shared step, and sandboxed hands it a
// newly prepared Confinement in every iteration, so preparation is part of the sandbox figures.
// Later benchmarks time single parts alone: the preparation, a start with a parent death signal
// and a temporary folder.
core::TempDir work_folder() { return core::TempDir::create("tv-bench-sandbox-").value(); }

// An empty c means a plain start. A failed start or a non-zero exit throws, so it can't pass as a
// quick run.
void run_true(const std::optional<tools::sandbox::Confinement>& c, const fs::path& cwd) {
  core::process::Options o;
  o.argv = {"/bin/true"};
  o.cwd = cwd;
  // apply changes the options, so it has to come before run reads them.
  if (c) c->apply(o);
  auto r = core::process::run(o);
  if (!r || !r->status.success()) throw std::runtime_error("true failed");
}

void BM_PlainTrue(benchmark::State& state) {
  auto work = work_folder();
  for (auto _ : state) run_true(std::nullopt, work.path());
}
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMicrosecond);

void sandboxed(benchmark::State& state, Kind kind) {
  auto work = work_folder();
  // Both checks stand before the loop, so a machine without the wanted kind reports a skip and no
  // figure.
  if (kind == Kind::Landlock && tools::sandbox::available() != Kind::Landlock) return state.SkipWithError("no Landlock");
  if (kind == Kind::Bubblewrap && !tools::sandbox::bubblewrap_works()) return state.SkipWithError("no bubblewrap");
  for (auto _ : state) {
    auto c = tools::sandbox::Confinement::prepare(work.path(), kind);
    // The confinement moves into a temporary that lives until run_true returns and is destroyed
    // before the next iteration, so its cleanup is timed as well.
    run_true(std::optional<tools::sandbox::Confinement>(std::move(c.value())), work.path());
  }
}
void BM_LandlockTrue(benchmark::State& state) { sandboxed(state, Kind::Landlock); }
BENCHMARK(BM_LandlockTrue)->Unit(benchmark::kMicrosecond);
void BM_BubblewrapTrue(benchmark::State& state) { sandboxed(state, Kind::Bubblewrap); }
BENCHMARK(BM_BubblewrapTrue)->Unit(benchmark::kMicrosecond);

// The two callers differ only in policy, so the gap between their figures is the price of Deny
// over Allow.
void run_bash_true(benchmark::State& state, guard::Policy policy) {
  auto work = work_folder();
  auto data = work_folder();
  ::setenv("TOLVANE_DATA_DIR", data.path().c_str(), 1);
  tools::Tools t(tools::ToolContext{work.path(), std::nullopt}, nullptr, nullptr, "s", "m");
  t.guard = std::make_shared<const guard::Guard>();
  t.policy = policy;
  for (auto _ : state) {
    auto out = t.run_bash_sync("true");
    // This is the expected text for a command that prints nothing; any other text ends the
    // benchmark and becomes its error message.
    if (out != "(no output)") return state.SkipWithError(out.c_str());
  }
}
void BM_RunBashTrueAllow(benchmark::State& state) { run_bash_true(state, guard::Policy::Allow); }
BENCHMARK(BM_RunBashTrueAllow)->Unit(benchmark::kMicrosecond);
void BM_RunBashTrueDeny(benchmark::State& state) { run_bash_true(state, guard::Policy::Deny); }
BENCHMARK(BM_RunBashTrueDeny)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_LandlockPrepareOnly(benchmark::State& state) {
  auto work = work_folder();
  // The result is dropped at once, so each iteration covers both making and destroying a
  // confinement, with no command run.
  for (auto _ : state) benchmark::DoNotOptimize(tools::sandbox::Confinement::prepare(work.path(), Kind::Landlock));
}
BENCHMARK(BM_LandlockPrepareOnly)->Unit(benchmark::kMicrosecond);
void BM_ForkRoadTrue(benchmark::State& state) {
  auto work = work_folder();
  for (auto _ : state) {
    core::process::Options o;
    o.argv = {"/bin/true"};
    o.cwd = work.path();
    // This option is what sets the start apart from the one in BM_PlainTrue; compare the two to
    // see what it costs.
    o.parent_death_signal = SIGKILL;
    auto r = core::process::run(o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ForkRoadTrue)->Unit(benchmark::kMicrosecond);
}  // namespace

namespace {
void BM_PrivateTempFolderOnly(benchmark::State& state) {
  // Covers the folder's removal too, since the returned object dies within the iteration.
  for (auto _ : state) benchmark::DoNotOptimize(core::TempDir::create("tv-run-"));
}
BENCHMARK(BM_PrivateTempFolderOnly)->Unit(benchmark::kMicrosecond);
}  // namespace
