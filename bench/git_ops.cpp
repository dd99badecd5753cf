// Working-tree status and the folder diff of a 10,000-file repository with 50 changed files,
// and the log of one file in a 5,000-commit history of a 2,000-file tree; each beside the git
// command it mirrors, and as a ratio to it ("x_git", measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "git_internal/git_internal.hpp"

namespace {

namespace fs = std::filesystem;

// Builds two throwaway git repositories, then times library calls against git child processes
// doing like work on the same folders. Everything goes through run_git, which fixes the identity,
// turns automatic gc off, feeds stdin only when input is non-empty, and throws if git cannot run
// or exits with an error. The repositories are function-local statics, so they are built on first
// use, ahead of the timed part. Each benchmark hands versus_git two closures, one per side, and
// gets the ratio back as a counter.
void run_git(const fs::path& dir, std::vector<std::string> args, std::string input = "") {
  core::process::Options o;
  o.argv = {"git", "-c", "user.name=B", "-c", "user.email=b@example.invalid", "-c", "gc.auto=0"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  core::process::RunLimits lim;
  if (!input.empty()) {
    o.in = core::process::Stdio::Pipe;
    lim.input = std::move(input);
  }
  auto r = core::process::run(o, lim);
  if (!r || !r->status.success()) throw std::runtime_error("git failed: " + args[0]);
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the bytes are written out before a later git command reads them.
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

struct StatusRepo {
  core::TempDir dir = std::move(core::TempDir::create("bench-git-status-").value());
  StatusRepo() {
    run_git(dir.path(), {"init", "-q"});
    for (int i = 0; i < 10000; ++i)
      put(dir.path() / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
    run_git(dir.path(), {"add", "-A"});
    run_git(dir.path(), {"commit", "-q", "-m", "all"});
    // Edits every 200th file after the commit, so the changes are unstaged: i = 3 gives
    // d6/f600.txt, and 600 / 100 is indeed folder 6. The new text is 8 bytes and the old lines
    // here are 7, 9 or 10, so the file size changes each time.
    for (int i = 0; i < 50; ++i)
      put(dir.path() / ("d" + std::to_string(i * 2)) / ("f" + std::to_string(i * 200) + ".txt"), "changed\n");
  }
};

StatusRepo& status_repo() {
  static StatusRepo r;
  return r;
}

// 5,000 commits over a 2,000-file tree, made with fast-import.
struct LogRepo {
  core::TempDir dir = std::move(core::TempDir::create("bench-git-log-").value());
  LogRepo() {
    run_git(dir.path(), {"init", "-q"});
    std::string stream;
    for (int c = 0; c < 5000; ++c) {
      // Commit times rise by one second per commit, so history order and date order agree.
      stream += "commit refs/heads/main\ncommitter B <b@example.invalid> " + std::to_string(1700000000 + c) + " +0000\n";
      std::string msg = "c" + std::to_string(c);
      // The data header must give the exact byte count of what follows, or fast-import would
      // misread the rest of the stream.
      stream += "data " + std::to_string(msg.size()) + "\n" + msg + "\n";
      if (c == 0) {
        for (int f = 0; f < 2000; ++f) {
          std::string body = "file " + std::to_string(f) + "\n";
          stream += "M 100644 inline d" + std::to_string(f / 50) + "/f" + std::to_string(f) + "\ndata " +
                    std::to_string(body.size()) + "\n" + body;
        }
      } else {
        // 37 shares no factor with 2000, so the edits visit every file once per 2,000 commits.
        // File 740 is touched at c = 20, 2020 and 4020, besides the first commit.
        int f = (c * 37) % 2000;
        std::string body = "rev " + std::to_string(c) + "\n";
        stream += "M 100644 inline d" + std::to_string(f / 50) + "/f" + std::to_string(f) + "\ndata " +
                  std::to_string(body.size()) + "\n" + body;
      }
      stream += "\n";
    }
    run_git(dir.path(), {"fast-import", "--quiet"}, stream);
    // fast-import writes objects and refs only; the reset fills the index and the working tree
    // from main.
    run_git(dir.path(), {"reset", "-q", "--hard", "main"});
  }
  // 740 / 50 = 14, hence folder d14. Its log has four commits, fewer than the 30 git is asked for,
  // so git cannot stop early at the limit.
  std::string file() const { return (dir.path() / "d14/f740").string(); }
};

LogRepo& log_repo() {
  static LogRepo r;
  return r;
}

// Mean seconds per call of `f` over `n` calls.
template <class F>
double mean_seconds(int n, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

// Times `ours` in the benchmark loop and reports its ratio to `theirs` (git's command, timed
// just before, after one warm-up call of each).
template <class Ours, class Theirs>
void versus_git(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  ours();
  theirs();
  double git_secs = mean_seconds(5, theirs);
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  state.counters["git_ms"] = git_secs * 1000;
  // Below 1 means faster than git: a mean of 10 ms against git's 20 ms gives 0.5. With no passes
  // the counter is 0 instead of a division by zero.
  state.counters["x_git"] = n ? (total / static_cast<double>(n)) / git_secs : 0;
}

void BM_GitStatus(benchmark::State& state) {
  auto& r = status_repo();
  versus_git(
      state, [&] { benchmark::DoNotOptimize(git_internal::git_status(r.dir.path().string())); },
      [&] { run_git(r.dir.path(), {"status", "--porcelain"}); });
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitFolderDiff(benchmark::State& state) {
  auto& r = status_repo();
  versus_git(
      state, [&] { benchmark::DoNotOptimize(git_internal::git_diff(r.dir.path().string(), "HEAD")); },
      [&] { run_git(r.dir.path(), {"diff", "HEAD"}); });
}
BENCHMARK(BM_GitFolderDiff)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitLogOneFile(benchmark::State& state) {
  auto& r = log_repo();
  // The library gets the absolute path of the file, while git gets the relative one and runs
  // inside the repository.
  versus_git(
      state, [&] { benchmark::DoNotOptimize(git_internal::git_log(r.file())); },
      [&] { run_git(r.dir.path(), {"log", "-30", "--", "d14/f740"}); });
}
BENCHMARK(BM_GitLogOneFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
