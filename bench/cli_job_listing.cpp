// `tolvane cli job` listing 10,000 recorded jobs, end to end (process start, reading every
// file, sorting, printing), beside a short python3 script that prints the same listing from
// the same folder. Each figure is the median of fresh processes; `ratio` is ours over
// python's. The two listings are compared once before timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "manager_harness.hpp"
#include "stores/json_files.hpp"

namespace {

using namespace bench_support;

// The benchmark fills a fresh data folder with job files, then runs the binary and the Python
// script on it once each and stops if either fails or their output differs. In the timed loop the
// two take turns, each as a new process, so both medians are gathered under much the same machine
// load. Only the binary's time becomes the benchmark's own time; Python's appears just in the
// counters.
constexpr int kJobs = 10000;

// Must print byte for byte what the binary prints, or the benchmark is skipped. Rows are sorted by
// the bytes of the file stem, highest first, and a command longer than 60 characters is cut to 59
// plus an ellipsis. The longest command written below, with a four-digit project number, has 59
// characters, so none is cut here.
constexpr const char* kPythonListing = R"(import os, sys
d = os.path.join(sys.argv[1], "ai", "jobs")
rows = []
for name in os.listdir(d):
    stem = os.path.splitext(name)[0] if not name.startswith(".") or name.count(".") > 1 else name
    cmd = ""
    with open(os.path.join(d, name), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("cmd = "):
                while line.startswith("cmd = "):
                    line = line[6:]
                cmd = line.strip('"')
                break
    rows.append((stem, cmd if len(cmd) <= 60 else cmd[:59] + "\u2026"))
rows.sort(key=lambda r: r[0].encode(), reverse=True)
out = ["Jobs (%d):" % len(rows)] + ["  %s  %s" % r for r in rows]
sys.stdout.write("\n".join(out) + "\n")
)";

// Both programs start through here with the same environment. The binary finds the jobs through
// TOLVANE_DATA_DIR, while the Python script takes the folder from its argument.
core::Result<core::process::Output> run(std::vector<std::string> argv, const fs::path& data) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}, {"TOLVANE_NO_DAEMON", "1"}};
  return core::process::run(o);
}

void BM_CliJobListing(benchmark::State& state) {
  DataDir dir;
  const fs::path jobs = dir.path / "ai" / "jobs";
  fs::create_directories(jobs);
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = stores::new_id();
    // The command holds escaped quotes around "me". The script strips quotes only at the two ends
    // and leaves the backslashes, so the comparison also covers how inner quotes are shown.
    const std::string text = "id = \"" + id + "\"\nstatus = \"created\"\nschedule = \"every 3600s\"\ncmd = \"back up " +
                             "the notes of project " + std::to_string(i) + " and tell \\\"me\\\" when done\"\n";
    if (std::FILE* f = std::fopen((jobs / (id + ".toml")).c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  // These untimed runs also read each job file once before the measuring starts.
  auto ours = run({binary(), "cli", "job"}, dir.path);
  auto theirs = run({"python3", "-c", kPythonListing, dir.path.string()}, dir.path);
  // ok() comes first because there is a status to look at only if the process ran at all.
  if (!ours.ok() || !theirs.ok() || !ours->status.success() || !theirs->status.success()) {
    state.SkipWithError("a listing did not run");
    return;
  }
  if (ours->out != theirs->out) {
    state.SkipWithError("the two listings differ");
    return;
  }
  std::vector<double> ms, py_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = run({binary(), "cli", "job"}, dir.path);
    const double took = ms_since(t0);
    if (!r.ok() || !r->status.success()) {
      state.SkipWithError("`tolvane cli job` failed");
      return;
    }
    // The library wants seconds, so 120 ms is passed as 0.12.
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    t0 = Clock::now();
    (void)run({"python3", "-c", kPythonListing, dir.path.string()}, dir.path);
    py_ms.push_back(ms_since(t0));
  }
  state.counters["median_ms"] = median(ms);
  state.counters["python_ms"] = median(py_ms);
  // Below 1 means that the binary was faster than the script.
  state.counters["ratio"] = median(ms) / median(py_ms);
}
// Manual time is needed because the loop body also runs Python, which would otherwise count
// towards the result.
BENCHMARK(BM_CliJobListing)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
