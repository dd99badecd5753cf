// A subagent spawn in a repository of 10,000 files beside `git worktree add` of the same
// commit: both make a linked worktree holding every file of the commit.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "subagent/subagent.hpp"

namespace {

namespace fs = std::filesystem;

// The -c options give commits an identity without any user configuration and turn off automatic
// garbage collection, which could otherwise disturb a timing. A failed start or non-zero exit
// throws, and args must not be empty because the message uses args[0].
void run_git(const fs::path& dir, std::vector<std::string> args) {
  core::process::Options o;
  o.argv = {"git", "-c", "user.name=B", "-c", "user.email=b@example.invalid", "-c", "gc.auto=0"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  auto r = core::process::run(o, core::process::RunLimits{});
  if (!r || !r->status.success()) throw std::runtime_error("git failed: " + args[0]);
}

// dir must stay declared before repo, whose initializer reads it. The 100 by 100 loops write
// 10,000 files, each with its own text, such as "file 3/7", so git stores a separate blob for
// each.
struct BigRepo {
  core::TempDir dir = std::move(core::TempDir::create("bench-subagent-").value());
  fs::path repo = dir.path() / "repo";
  BigRepo() {
    fs::create_directories(repo);
    run_git(repo, {"init", "-q", "-b", "main"});
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(repo / ("d" + std::to_string(d)));
      for (int f = 0; f < 100; ++f)
        std::ofstream(repo / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
            << "file " << d << "/" << f << "\n";
    }
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "init"});
  }
};

BigRepo& big() {
  static BigRepo r;
  return r;
}

void BM_SubagentSpawn(benchmark::State& state) {
  auto app = app_state::AppState::new_in_dir(big().dir.path() / "data");
  app->settings.with([](stores::settings::SettingsStore& s) { s.set_dev_mode("parallel"); });
  subagent::Host host;
  host.app = app;
  host.registry = subagent::registry_of(*app);
  for (auto _ : state) {
    auto p = subagent::spawn_subagent_retry(host, "bench", big().repo.string(), "t", "build", std::nullopt);
    if (!p) throw std::runtime_error(p.error().message);
    // Cleanup runs with the clock stopped: wait for the runs, cancel the session's, and only then
    // remove the worktrees.
    state.PauseTiming();
    subagent::wait_runs_idle(*app, std::chrono::minutes(1));
    subagent::cancel_running_for_session(host, "bench");
    for (const auto& q : host.registry->list()) {
      run_git(big().repo, {"worktree", "remove", "--force", q.worktree_path});
    }
    // A new registry keeps the next pass from listing worktrees already removed. Removing one of
    // those again would make git fail and run_git throw.
    host.registry = std::make_shared<subagent::SubagentRegistry>();
    state.ResumeTiming();
  }
  app->services.stop_all();
}
BENCHMARK(BM_SubagentSpawn)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitWorktreeAdd(benchmark::State& state) {
  const fs::path at = big().dir.path() / "plain-worktree";
  for (auto _ : state) {
    // main is already checked out in the repository itself, and git refuses to check out one
    // branch in two worktrees, hence the detached checkout.
    run_git(big().repo, {"worktree", "add", "-q", "--detach", at.string(), "main"});
    state.PauseTiming();
    // Each pass uses the same path, so the worktree has to be gone before the next add.
    run_git(big().repo, {"worktree", "remove", "--force", at.string()});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
