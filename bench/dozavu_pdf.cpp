// PDF conversion speed: a 500-page PDF written by headless LibreOffice (from generated HTML: a
// heading per page, paragraphs, a list, and a table every fifth page, each section starting a new
// page) through `dozavu::to_markdown_bytes` and the extractor child (layout analysis and the
// child process included), against `pdftotext -layout` (poppler-utils) on the same file in the
// same run. The PDF is cached in the temp folder; pages per second, and `time_ratio`, our time
// over pdftotext's (goal: at most 1.5).
#include <random>

#include "dozavu/formats/pdf/pdf.hpp"
#include "dozavu_bench.hpp"

namespace {
namespace fs = std::filesystem;
using namespace dozavu_bench;

constexpr int kPages = 500;

std::string generate_html() {
  static const char* words[] = {"report", "quarter", "growth", "market", "figure", "steady",
                                "region", "sales", "budget", "review", "stores", "season"};
  std::mt19937 rng(43);
  auto sentence = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string(words[rng() % 12]);
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + ".";
  };
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pages</title></head><body>\n";
  for (int page = 1; page <= kPages; ++page) {
    html += "<h1 style=\"page-break-before: always\">Section " + std::to_string(page) + "</h1>\n";
    for (int p = 0; p < 3; ++p) {
      html += "<p>";
      for (int s = 0; s < 5; ++s) html += sentence(11) + " ";
      html += "</p>\n";
    }
    html += "<ul>";
    for (int i = 0; i < 3; ++i) html += "<li>" + sentence(5) + "</li>";
    html += "</ul>\n";
    if (page % 5 == 0) {
      html += "<table border=\"1\"><tr><th>Region</th><th>Units</th><th>Revenue</th></tr>";
      for (int r = 0; r < 6; ++r)
        html += "<tr><td>" + std::string(words[rng() % 12]) + "</td><td>" + std::to_string(rng() % 1000) +
                "</td><td>" + std::to_string(rng() % 100000) + "</td></tr>";
      html += "</table>\n";
    }
  }
  return html + "</body></html>\n";
}

// Pages as the file's page objects count them (LibreOffice writes them uncompressed).
int count_pages(const std::string& pdf) {
  int n = 0;
  for (size_t at = pdf.find("/Type/Page"); at != std::string::npos; at = pdf.find("/Type/Page", at + 1))
    n += pdf.compare(at, 11, "/Type/Pages") != 0;
  return n;
}

struct Input {
  fs::path path;
  std::string bytes;
  int pages = 0;
};

const Input& input() {
  static const Input in = [] {
    Input r;
    const fs::path dir = fs::temp_directory_path() / "tolvane-bench-dozavu-pdf", html = dir / "pages.html";
    r.path = dir / "pages.pdf";
    fs::create_directories(dir);
    if (!fs::exists(r.path)) {
      std::ofstream(html, std::ios::binary) << generate_html();
      soffice(dir, {"--infilter=HTML (StarWriter)", "--convert-to", "pdf:writer_pdf_Export", "--outdir", dir.string(),
                    html.string()});
    }
    r.bytes = read_file(r.path);
    r.pages = count_pages(r.bytes);
    return r;
  }();
  return in;
}

double dozavu_pages_per_s = 0;

void BM_DozavuPdf500Pages(benchmark::State& state) {
  const Input& in = input();
  if (in.bytes.empty()) {
    state.SkipWithError("LibreOffice Writer is not installed: no PDF to convert");
    return;
  }
  dozavu::formats::pdf::set_extractor_program(TOLVANE_BINARY);
  auto secs = convert_each_iteration(state, in.bytes, dozavu::Format::Pdf);
  if (!secs) return;
  dozavu_pages_per_s = in.pages * static_cast<double>(state.iterations()) / *secs;
  state.counters["pages"] = in.pages;
  state.counters["pages_s"] = dozavu_pages_per_s;
}
BENCHMARK(BM_DozavuPdf500Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// pdftotext -layout on the same file, three times; `ratio` is our pages per second over its,
// `time_ratio` our time per file over its.
void BM_PdftotextPdf500Pages(benchmark::State& state) {
  const Input& in = input();
  const char* failure = "pdftotext (poppler-utils) is not installed or failed: skipping the comparison";
  if (in.bytes.empty()) {
    state.SkipWithError(failure);
    return;
  }
  auto secs = time_each_run(state, {"pdftotext", "-layout", in.path.string(), "/dev/null"}, failure);
  if (!secs) return;
  double pps = in.pages * static_cast<double>(state.iterations()) / *secs;
  report_ratio(state, "pdftotext_layout_pages_s", pps, "dozavu_pages_s", dozavu_pages_per_s);
  if (dozavu_pages_per_s > 0) state.counters["time_ratio"] = pps / dozavu_pages_per_s;
}
BENCHMARK(BM_PdftotextPdf500Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
