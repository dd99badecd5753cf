// What the conversion benchmarks share: reading a cached input, running a tool quietly (headless
// LibreOffice with a profile of its own, pandoc, pdftotext, ssconvert), the timed loop over our
// conversion and the timed loop over the tool we compare with, and the comparison counters.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "dozavu/dozavu.hpp"

namespace dozavu_bench {
namespace fs = std::filesystem;

constexpr const char* kPandocFailed = "pandoc is not installed or failed: skipping the comparison";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` with its output thrown away; true when it ran and exited with success.
inline bool run_quiet(std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto r = core::process::run(o);
  return r && r->status.success();
}

// Headless LibreOffice with `args`, its user profile kept in `dir` so that a running office
// session or the user's own settings do not get in the way.
inline bool soffice(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"soffice", "--headless", "--norestore",
                                   "-env:UserInstallation=file://" + (dir / "profile").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_quiet(std::move(argv));
}

// Our conversion of `bytes` once per iteration, with the input and output sizes as counters.
// The wall-clock seconds of the whole loop, or nothing when a conversion failed (the benchmark
// is then skipped with its error).
inline std::optional<double> convert_each_iteration(benchmark::State& state, std::string_view bytes,
                                                    dozavu::Format format) {
  size_t out_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto md = dozavu::to_markdown_bytes(bytes, format);
    if (!md) {
      state.SkipWithError(md.error().display().c_str());
      return std::nullopt;
    }
    out_bytes = md->size();
    benchmark::DoNotOptimize(md);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["input_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["output_mb"] = static_cast<double>(out_bytes) / 1e6;
  return secs;
}

// The tool we compare with, run once per iteration and timed alone; the summed seconds, or
// nothing when a run failed (the benchmark is then skipped with `failure`).
inline std::optional<double> time_each_run(benchmark::State& state, const std::vector<std::string>& argv,
                                           const char* failure) {
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run_quiet(argv);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError(failure);
      return std::nullopt;
    }
  }
  return secs;
}

// The comparison counters: the tool's rate, ours from the benchmark before, and `ratio`, our
// rate over the tool's (0 when ours is not known).
inline void report_ratio(benchmark::State& state, const std::string& theirs_name, double theirs,
                         const std::string& ours_name, double ours) {
  state.counters[theirs_name] = theirs;
  state.counters[ours_name] = ours;
  state.counters["ratio"] = ours > 0 ? ours / theirs : 0;
}

}  // namespace dozavu_bench
