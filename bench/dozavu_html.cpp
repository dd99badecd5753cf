// XHTML conversion speed: a generated 20 MB XHTML book (chapters with headings, paragraphs
// with emphasis, links, CSS-class emphasis, lists and tables) through `parse_xml`, the HTML
// builder's `to_blocks` and the Markdown renderer; and, on a 2 MB slice of the same book,
// against Debian's `pandoc -f html -t gfm` run as a child process (pandoc would need minutes
// for the whole book). `ratio` is our MB/s over pandoc's on the slice.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "dozavu/package/xml.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "dozavu/shared/html/builder.hpp"
#include "dozavu_bench.hpp"

namespace {
namespace fs = std::filesystem;
namespace html = dozavu::shared::html;
namespace m = dozavu::model;

// Lower bound, not an exact size: generate() stops after the first chapter that reaches it and
// then adds the closing tags.
constexpr size_t kBytes = 20'000'000;
constexpr size_t kSlice = 2'000'000;

// generate() embeds this text in the page's style element, and convert() reads it back from there.
// Only the calibre1, calibre2 and h2 rules match generated elements; .hide and p.note cost
// matching work without changing the output.
const char* kCss = ".calibre1 { font-weight: bold } .calibre2 { font-style: italic } .hide { display: none }\n"
                   "p.note { font-size: small } h2 { font-weight: bold }";

// Chapters until the body reaches `bytes`; the same seed gives the same book.
std::string generate(size_t bytes) {
  // Sixteen entries, matching the `% 16` in `sentence`; changing the count means changing both.
  // The accented words put multi-byte UTF-8 into the input.
  static const char* words[] = {"the", "river", "Köln", "naïve", "lantern", "whispered", "under", "and", "of",
                                "quietly", "mountain", "Zoë", "letters", "through", "evening", "a"};
  // The generator is local and restarts from this seed in each call, so the 2 MB slice has the
  // same chapters as the start of the 20 MB book.
  std::mt19937 rng(119);
  auto sentence = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += std::string(k ? " " : "") + words[rng() % 16];
    return s;
  };
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
                  "<title>Book</title><style>" + std::string(kCss) + "</style></head>\n<body>\n";
  // The size is tested only between chapters, so no chapter is cut short and the markup stays well
  // formed, which parse_xml needs.
  for (size_t ch = 1; d.size() < bytes; ++ch) {
    d += "<h2 id=\"ch" + std::to_string(ch) + "\">Chapter " + std::to_string(ch) + "</h2>\n";
    for (int p = 0; p < 30; ++p) {
      // Each paragraph links to the previous chapter's heading, so chapter 5 points at #ch4;
      // chapter 1 has none before it and links to itself, so no link dangles.
      d += "<p class=\"calibre\">" + sentence(12) + " <span class=\"calibre1\">" + sentence(3) + "</span> " +
           sentence(8) + " <em>" + sentence(2) + "</em>, <a href=\"#ch" + std::to_string(ch > 1 ? ch - 1 : 1) +
           "\">" + sentence(2) + "</a> " + sentence(10) + ".</p>\n";
    }
    d += "<ul><li>" + sentence(5) + "</li><li><span class=\"calibre2\">" + sentence(4) + "</span></li></ul>\n";
    d += "<table><thead><tr><th>Name</th><th>Count</th></tr></thead><tbody>";
    for (int r = 0; r < 5; ++r) d += "<tr><td>" + sentence(2) + "</td><td>" + std::to_string(rng() % 1000) + "</td></tr>";
    d += "</tbody></table>\n<blockquote><p>" + sentence(15) + "</p></blockquote>\n";
  }
  return d + "</body></html>\n";
}

// Answers the HTML builder's questions for a lone page with no package around it: links and ids
// are decided from their text alone.
struct NoCtx : html::HtmlCtx {
  std::optional<m::inline_::LinkTarget> link_target(std::string_view href) override {
    // "#ch4" becomes an internal target "ch4". This must equal what anchor_id returns for the
    // heading's id, which is why both leave the name unchanged.
    if (href.starts_with("#")) return m::inline_::LinkTarget{m::inline_::LinkTarget::Kind::Internal, std::string(href.substr(1))};
    return m::inline_::LinkTarget{m::inline_::LinkTarget::Kind::Relative, std::string(href)};
  }
  // A successful result holding no source, as opposed to an error, which is a separate state of
  // the Result. The generated book has no images.
  dozavu::Result<std::optional<m::inline_::ImageSource>> image_source(std::string_view) override {
    return std::optional<m::inline_::ImageSource>{};
  }
  std::string anchor_id(std::string_view id) override { return std::string(id); }
};

// parse_xml, to_blocks with the book's stylesheet, render; the Markdown's size or an error.
dozavu::Result<size_t> convert(const std::string& xhtml) {
  auto doc = dozavu::package::xml::parse_xml(xhtml);
  if (!doc) return std::move(doc).error();
  // The nodes are reached through pointers, so `doc` has to stay alive until to_blocks has
  // finished with the body.
  auto bodies = doc->descendants_any("body");
  if (bodies.empty()) return dozavu::ConvertError::malformed("no body");
  html::Stylesheet sheet;
  // The sheet has to be complete before to_blocks gets it, since the class-based bold and italic
  // come from these rules.
  for (const auto* style : doc->descendants_any("style")) sheet.add(style->text());
  NoCtx ctx;
  auto blocks = html::to_blocks(*bodies[0], sheet, ctx);
  if (!blocks) return std::move(blocks).error();
  std::string md = dozavu::render::markdown::document_to_markdown(m::Document{std::move(*blocks), {}, {}});
  return md.size();
}

// Built on first use, while run()'s argument is evaluated, so generating 20 MB stays out of the
// timed loop.
const std::string& book() {
  static const std::string b = generate(kBytes);
  return b;
}

const fs::path& slice_path() {
  static const fs::path p = [] {
    // The process id keeps two benchmark runs at the same time from sharing, or removing, one
    // another's file.
    fs::path path = fs::temp_directory_path() / ("tolvane-bench-html-" + std::to_string(::getpid()) + ".xhtml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before pandoc can open it.
    std::ofstream(path, std::ios::binary) << generate(kSlice);
    return path;
  }();
  return p;
}

// Carries our slice speed from BM_DozavuXhtmlSlice to BM_PandocXhtmlSlice. It stays 0 if the first
// has not run, so their registration order matters.
double dozavu_slice_mbps = 0;

void run(benchmark::State& state, const std::string& bytes) {
  size_t out = 0;
  for (auto _ : state) {
    auto r = convert(bytes);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    // Every pass converts the same bytes, so keeping the last size is enough for the output
    // counter.
    out = *r;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["input_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["output_mb"] = static_cast<double>(out) / 1e6;
}

void BM_DozavuXhtml20MB(benchmark::State& state) { run(state, book()); }
BENCHMARK(BM_DozavuXhtml20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DozavuXhtmlSlice(benchmark::State& state) {
  // Generated before the clock starts, so t0 covers only run().
  static const std::string slice = generate(kSlice);
  auto t0 = std::chrono::steady_clock::now();
  run(state, slice);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // MB/s over all passes: a 2 MB slice converted 5 times in 0.1 s gives 2 * 5 / 0.1 = 100.
  dozavu_slice_mbps = static_cast<double>(slice.size()) * static_cast<double>(state.iterations()) / 1e6 / secs;
}
BENCHMARK(BM_DozavuXhtmlSlice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PandocXhtmlSlice(benchmark::State& state) {
  const fs::path& path = slice_path();
  auto secs = dozavu_bench::time_each_run(state, {"pandoc", "-f", "html", "-t", "gfm", "-o", "/dev/null", path.string()},
                                          dozavu_bench::kPandocFailed);
  if (secs) {
    // Read from the file pandoc converted, and before the removal below.
    double size = static_cast<double>(fs::file_size(path));
    double mbps = size * static_cast<double>(state.iterations()) / 1e6 / *secs;
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * size));
    dozavu_bench::report_ratio(state, "pandoc_mb_s", mbps, "dozavu_mb_s", dozavu_slice_mbps);
  }
  // Runs whether or not pandoc succeeded, so the temp file is not left behind.
  fs::remove(path);
}
// Real time is needed here because the work happens in a child process, whose CPU time this
// process's own clock does not include.
BENCHMARK(BM_PandocXhtmlSlice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
