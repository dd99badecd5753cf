// Zero-context hunks of a line diff, against `git diff --no-index --histogram` on the same
// files (the git figures include starting the process).
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "agent_core/line_diff.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

// Compares the in-process differ with git on two generated inputs: a file with scattered edits and
// a file with every line replaced. Line shapes are drawn at random, and braces and blank lines
// make up about a third, so many lines are identical and matching them is ambiguous. Each input is
// built once and kept in a static, so both sides work on the same text and generation stays out of
// the timed loop.
std::string code_line(std::mt19937& rng, int i) {
  switch (rng() % 6) {
    case 0: return "}\n";
    case 1: return "\n";
    case 2: return "    if (value_" + std::to_string(i % 311) + ") {\n";
    case 3: return "        call(" + std::to_string(rng() % 50) + ");\n";
    default: return "    int v" + std::to_string(i) + " = " + std::to_string(rng() % 1000) + ";\n";
  }
}

struct Pair {
  std::string a, b;
};

Pair scattered() {
  // A fixed seed, with plain remainders instead of library distributions, gives the same text on
  // every run and standard library.
  std::mt19937 rng(20000);
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(code_line(rng, i));
  Pair p;
  // The old text must be joined before the edits below change the lines in place.
  for (auto& l : lines) p.a += l;
  // Makes 67 removals, 67 insertions and 66 replacements, so the new text again has 20,000 lines.
  // Positions are drawn from the current size, which keeps them in range.
  for (int e = 0; e < 200; ++e) {
    size_t at = rng() % lines.size();
    if (e % 3 == 0) lines.erase(lines.begin() + at);
    else if (e % 3 == 1) lines.insert(lines.begin() + at, "    added(" + std::to_string(e) + ");\n");
    else lines[at] = "    changed(" + std::to_string(e) + ");\n";
  }
  for (auto& l : lines) p.b += l;
  return p;
}

// The two sides share no line, so there is nothing to anchor on and all 50,000 lines count as
// changed.
Pair rewrite() {
  Pair p;
  for (int i = 0; i < 50000; ++i) {
    p.a += "    old_line(" + std::to_string(i) + ");\n";
    p.b += "    new_line(" + std::to_string(i) + ");\n";
  }
  return p;
}

void ours(benchmark::State& state, const Pair& p) {
  for (auto _ : state) benchmark::DoNotOptimize(agent_core::line_diff::diff_hunks(p.a, p.b));
}

void git(benchmark::State& state, const Pair& p) {
  auto dir = core::TempDir::create("bench-line-diff-").value();
  std::ofstream(dir.path() / "a", std::ios::binary) << p.a;
  std::ofstream(dir.path() / "b", std::ios::binary) << p.b;
  core::process::Options o;
  // -U0 drops the context lines to match the hunks of the other side. With --no-index git exits
  // with 1 when files differ, so a non-zero status is the normal result here.
  o.argv = {"git", "diff", "--no-index", "--histogram", "-U0", "a", "b"};
  o.cwd = dir.path();
  core::process::RunLimits lim;
  // 64 MiB is ample: the rewrite prints 100,000 lines of at most 22 bytes, about 2.2 MB.
  lim.max_output = 64u << 20;
  for (auto _ : state) benchmark::DoNotOptimize(core::process::run(o, lim));
}

const Pair& scattered_pair() {
  static const Pair p = scattered();
  return p;
}
const Pair& rewrite_pair() {
  static const Pair p = rewrite();
  return p;
}

void BM_HunksScattered20k(benchmark::State& s) { ours(s, scattered_pair()); }
void BM_GitScattered20k(benchmark::State& s) { git(s, scattered_pair()); }
void BM_HunksRewrite50k(benchmark::State& s) { ours(s, rewrite_pair()); }
void BM_GitRewrite50k(benchmark::State& s) { git(s, rewrite_pair()); }

BENCHMARK(BM_HunksScattered20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitScattered20k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HunksRewrite50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRewrite50k)->Unit(benchmark::kMillisecond);

}  // namespace
