// RTF conversion speed: a 300-page document written by headless LibreOffice (headings, bold and
// italic runs, bullet lists, small tables, footnotes, non-ASCII text) through
// `dozavu::to_markdown_bytes`, against Debian's `pandoc -f rtf -t gfm` on the same file run as a
// child process. The source is generated here as a flat OpenDocument text and converted once;
// the RTF is cached in the temp folder. Without LibreOffice the run stops with an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process.hpp"
#include "dozavu/dozavu.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kPages = 300;

std::string generate() {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
      "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
      "<office:automatic-styles><style:style style:name=\"B\" style:family=\"text\"><style:text-properties "
      "fo:font-weight=\"bold\"/></style:style><style:style style:name=\"I\" style:family=\"text\">"
      "<style:text-properties fo:font-style=\"italic\"/></style:style></office:automatic-styles>"
      "<office:body><office:text>";
  for (int p = 0; p < kPages; ++p) {
    d += "<text:h text:outline-level=\"1\">Chapter " + std::to_string(p + 1) + "</text:h>";
    for (int k = 0; k < 6; ++k)
      d += "<text:p>The committee in Köln reviewed <text:span text:style-name=\"B\">section " + std::to_string(k) +
           "</text:span> and found the <text:span text:style-name=\"I\">naïve</text:span> estimate wanting; the "
           "figures for the quarter were revised twice before the report went out to every member.</text:p>";
    d += "<text:list><text:list-item><text:p>First finding</text:p></text:list-item><text:list-item><text:p>Second "
         "finding</text:p></text:list-item></text:list>";
    d += "<table:table table:name=\"T" + std::to_string(p) + "\"><table:table-column table:number-columns-repeated=\"3\"/>";
    for (int r = 0; r < 3; ++r) {
      d += "<table:table-row>";
      for (int c = 0; c < 3; ++c) d += "<table:table-cell><text:p>r" + std::to_string(r) + "c" + std::to_string(c) + "</text:p></table:table-cell>";
      d += "</table:table-row>";
    }
    d += "</table:table><text:p>Noted<text:note text:note-class=\"footnote\"><text:note-citation>1</text:note-citation>"
         "<text:note-body><text:p>See the appendix.</text:p></text:note-body></text:note>.</text:p>";
  }
  return d + "</office:text></office:body></office:document>\n";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool run_quiet(std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto r = core::process::run(o);
  return r && r->status.success();
}

const fs::path& rtf_path() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / "tolvane-bench-dozavu-rtf";
    fs::create_directories(dir);
    fs::path out = dir / "lo" / "book.rtf";
    if (!fs::exists(out)) {
      fs::path src = dir / "book.fodt";
      std::ofstream(src, std::ios::binary) << generate();
      run_quiet({"soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + (dir / "profile").string(),
                 "--convert-to", "rtf", "--outdir", (dir / "lo").string(), src.string()});
    }
    return out;
  }();
  return path;
}

double dozavu_mbps = 0;

void BM_DozavuRtf300Pages(benchmark::State& state) {
  if (!fs::exists(rtf_path())) {
    state.SkipWithError("LibreOffice (soffice) is not available: no RTF to convert");
    return;
  }
  const std::string bytes = read_file(rtf_path());
  size_t out_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto md = dozavu::to_markdown_bytes(bytes, dozavu::Format::Rtf);
    if (!md) {
      state.SkipWithError(md.error().display().c_str());
      return;
    }
    out_bytes = md->size();
    benchmark::DoNotOptimize(md);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  dozavu_mbps = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6 / secs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["input_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["output_mb"] = static_cast<double>(out_bytes) / 1e6;
}
BENCHMARK(BM_DozavuRtf300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One pandoc run on the same file (Markdown to /dev/null); `ratio` is our MB/s over pandoc's.
void BM_PandocRtf300Pages(benchmark::State& state) {
  if (!fs::exists(rtf_path())) {
    state.SkipWithError("LibreOffice (soffice) is not available: no RTF to convert");
    return;
  }
  const double size = static_cast<double>(fs::file_size(rtf_path()));
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run_quiet({"pandoc", "-f", "rtf", "-t", "gfm", "-o", "/dev/null", rtf_path().string()});
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("pandoc is not installed or failed: skipping the comparison");
      return;
    }
  }
  double mbps = size * static_cast<double>(state.iterations()) / 1e6 / secs;
  state.counters["pandoc_mb_s"] = mbps;
  state.counters["dozavu_mb_s"] = dozavu_mbps;
  state.counters["ratio"] = dozavu_mbps > 0 ? dozavu_mbps / mbps : 0;
}
BENCHMARK(BM_PandocRtf300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
