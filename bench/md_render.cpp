// Markdown rendering speed: the whole-document parser and renderer against Debian's `cmark`
// (run as a child process on the same generated document, Markdown to HTML), and the
// streaming renderer on a 200 KB reply arriving in 20-byte pieces.
#include <benchmark/benchmark.h>

#include <chrono>

#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "md/stream.hpp"

namespace {

// A reply-like document of about `bytes` bytes: headings, wrapped prose with inline markup,
// lists, tables, quotes and fenced code.
std::string generate(size_t bytes) {
  std::string d;
  for (int n = 0; d.size() < bytes; ++n) {
    std::string k = std::to_string(n);
    d += "## Section " + k + "\n\n";
    d += "Some *emphasised* and **strong** text with `inline code`, a [link](https://example.org/" +
         k + ") and a bare address https://example.com/p/" + k +
         ". The paragraph goes on for a while so that wrapping has work to do, with "
         "&amp; entities, :rocket: shortcodes and ~~struck~~ words.\nA second line of the same "
         "paragraph.\n\n";
    d += "- first item with **bold**\n- second item\n  - nested item " + k +
         "\n- [x] done task\n\n";
    d += "1. one\n2. two\n3. three\n\n";
    d += "| Name | Value | Note |\n|:-----|------:|:----:|\n| a" + k + " | " + k +
         " | *x* |\n| b | 2 | `y` |\n\n";
    d += "> A quoted line with a [ref link][r" + k + "].\n> And another.\n\n[r" + k +
         "]: https://example.net/" + k + "\n\n";
    d += "```rust\nfn main() {\n    let x = " + k +
         "; // comment\n    println!(\"{}\", x);\n}\n```\n\n";
  }
  return d;
}

const std::string& big_doc() {
  static const std::string d = generate(4u << 20);
  return d;
}

md::render::Style colour_style() {
  md::render::Style s;
  s.color = true;
  return s;
}

void BM_ParseRender(benchmark::State& state) {
  const std::string& doc = big_doc();
  auto style = colour_style();
  for (auto _ : state) {
    auto tree = md::parse::parse(doc);
    std::string out = md::render::render(tree, style, 100);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseRender)->Unit(benchmark::kMillisecond);

// Wall time of one `cmark` run; its HTML goes to /dev/null so that only cmark itself is timed.
double run_cmark(const std::string& path) {
  core::process::Options o;
  o.argv = {"cmark", path};
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.out_fd = null_fd;
  auto t0 = std::chrono::steady_clock::now();
  auto r = core::process::run(o);
  if (null_fd >= 0) ::close(null_fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r || !r->status.success()) return -1;
  return secs;
}

void BM_Cmark(benchmark::State& state) {
  auto file = core::TempFile::create("md-bench-", ".md");
  if (!file || !file->write_all(big_doc()).ok()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  for (auto _ : state) {
    if (run_cmark(file->path().string()) < 0) {
      state.SkipWithError("cmark is not installed (scripts/deps.txt lists it)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_doc().size()));
}
BENCHMARK(BM_Cmark)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both on the same document in one run; the counter `ratio` is our time over cmark's (below 1
// means faster). cmark's time includes starting the process, measured alone as `cmark_start_ms`.
void BM_RatioVsCmark(benchmark::State& state) {
  auto file = core::TempFile::create("md-bench-", ".md");
  auto empty = core::TempFile::create("md-bench-empty-", ".md");
  if (!file || !empty || !file->write_all(big_doc()).ok()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  auto style = colour_style();
  double ours = 0, theirs = 0, start = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out = md::render::render(md::parse::parse(big_doc()), style, 100);
    benchmark::DoNotOptimize(out);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c = run_cmark(file->path().string());
    double s = run_cmark(empty->path().string());
    if (c < 0 || s < 0) {
      state.SkipWithError("cmark is not installed (scripts/deps.txt lists it)");
      return;
    }
    theirs += c;
    start += s;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["cmark_ms"] = theirs / n * 1e3;
  state.counters["cmark_start_ms"] = start / n * 1e3;
  state.counters["ratio"] = ours / theirs;
  state.counters["doc_kb"] = static_cast<double>(big_doc().size()) / 1024.0;
}
BENCHMARK(BM_RatioVsCmark)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A 200 KB reply in 20-byte pieces: every piece is pushed and drained, then a final drain.
void BM_Stream200K(benchmark::State& state) {
  std::string reply = generate(200 * 1024);
  reply.resize(200 * 1024);
  auto style = colour_style();
  size_t chunks = 0;
  for (auto _ : state) {
    md::stream::StreamRenderer r({"mermaid"}, 100, style);
    std::string_view v(reply);
    for (size_t i = 0; i < v.size(); i += 20) {
      r.push(v.substr(i, 20));
      chunks += r.drain(false).size();
    }
    chunks += r.drain(true).size();
  }
  state.counters["pieces"] = static_cast<double>(reply.size() / 20);
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_Stream200K)->Unit(benchmark::kMillisecond);

}  // namespace
