// The 300-page office-document benchmarks shared by the DOCX and ODT programs: the pages are
// generated here as Markdown (a heading, paragraphs with emphasis and links, a footnote and a
// numbered list per page, a table every fifth page, about 450 words a page), written by pandoc
// and then re-saved by headless LibreOffice when its word processor is installed (the run says
// which), cached in the temp folder; our conversion runs against `pandoc -f <ext> -t gfm`.
#pragma once

#include <cstdio>
#include <random>

#include "dozavu_bench.hpp"

namespace office_pages {
namespace fs = std::filesystem;
using dozavu_bench::read_file;
using dozavu_bench::run_quiet;

constexpr int kPages = 300;

inline std::string generate() {
  static const char* words[] = {"report", "quarter", "Köln", "growth", "naïve", "market", "figure", "steady",
                                "region", "sales", "budget", "review"};
  std::mt19937 rng(61);
  auto sentence = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      std::string w = words[rng() % 12];
      if (k == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (rng() % 17 == 0) w = "**" + w + "**";
      if (rng() % 23 == 0) w = "*" + w + "*";
      s += (k ? " " : "") + w;
    }
    return s + ".";
  };
  std::string md;
  for (int page = 1; page <= kPages; ++page) {
    md += "# Section " + std::to_string(page) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      for (int s = 0; s < 8; ++s) md += sentence(12) + " ";
      if (p == 1) md += "See [the site](https://example.com/" + std::to_string(page) + ")";
      if (p == 2) md += "[^n" + std::to_string(page) + "]";
      md += "\n\n";
    }
    md += "[^n" + std::to_string(page) + "]: " + sentence(10) + "\n\n";
    for (int i = 1; i <= 5; ++i) md += std::to_string(i) + ". " + sentence(6) + "\n";
    md += "\n";
    if (page % 5 == 0) {
      md += "| Region | Q1 | Q2 |\n| --- | --- | --- |\n";
      for (int r = 0; r < 8; ++r)
        md += "| " + std::string(words[rng() % 12]) + " | " + std::to_string(rng() % 1000) + " | " +
              std::to_string(rng() % 1000) + " |\n";
      md += "\n";
    }
  }
  return md;
}

struct Input {
  std::string bytes;
  fs::path path;
  bool from_libreoffice = false;
};

// The document of extension `ext` ("docx", "odt"), made once per program run.
inline const Input& input(const std::string& ext) {
  static const Input in = [&] {
    Input r;
    fs::path dir = fs::temp_directory_path() / ("tolvane-bench-dozavu-" + ext);
    fs::create_directories(dir);
    fs::path md = dir / "pages.md", doc = dir / ("pages." + ext), lo = dir / "lo" / ("pages." + ext);
    if (!fs::exists(doc)) {
      std::ofstream(md, std::ios::binary) << generate();
      if (!run_quiet({"pandoc", md.string(), "-o", doc.string()})) return r;
    }
    if (!fs::exists(lo)) dozavu_bench::soffice(dir, {"--convert-to", ext, "--outdir", (dir / "lo").string(), doc.string()});
    r.from_libreoffice = fs::exists(lo);
    if (!r.from_libreoffice)
      std::fprintf(stderr, "LibreOffice Writer is not available: using pandoc's %s as it is\n", ext.c_str());
    r.path = r.from_libreoffice ? lo : doc;
    r.bytes = read_file(r.path);
    return r;
  }();
  return in;
}

inline double dozavu_pages_per_s = 0;

// Our conversion of the document, five times.
inline void run_dozavu(benchmark::State& state, const std::string& ext, dozavu::Format format) {
  const Input& in = input(ext);
  if (in.bytes.empty()) {
    state.SkipWithError("pandoc is not installed: no document to convert");
    return;
  }
  auto secs = dozavu_bench::convert_each_iteration(state, in.bytes, format);
  if (!secs) return;
  dozavu_pages_per_s = kPages * static_cast<double>(state.iterations()) / *secs;
  state.counters["pages_s"] = dozavu_pages_per_s;
  state.counters["libreoffice_made"] = in.from_libreoffice ? 1 : 0;
}

// One pandoc run on the same file; `ratio` is our pages per second over pandoc's.
inline void run_pandoc(benchmark::State& state, const std::string& ext) {
  const Input& in = input(ext);
  if (in.bytes.empty()) {
    state.SkipWithError(dozavu_bench::kPandocFailed);
    return;
  }
  auto secs = dozavu_bench::time_each_run(
      state, {"pandoc", "-f", ext, "-t", "gfm", "-o", "/dev/null", in.path.string()}, dozavu_bench::kPandocFailed);
  if (!secs) return;
  double pps = kPages * static_cast<double>(state.iterations()) / *secs;
  dozavu_bench::report_ratio(state, "pandoc_pages_s", pps, "dozavu_pages_s", dozavu_pages_per_s);
}

}  // namespace office_pages
