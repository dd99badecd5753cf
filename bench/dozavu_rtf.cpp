// RTF conversion speed: a 300-page document written by headless LibreOffice (headings, bold and
// italic runs, bullet lists, small tables, footnotes, non-ASCII text) through
// `dozavu::to_markdown_bytes`, against Debian's `pandoc -f rtf -t gfm` on the same file run as a
// child process. The source is generated here as a flat OpenDocument text and converted once;
// the RTF is cached in the temp folder. Without LibreOffice the run stops with an error.
#include "dozavu_bench.hpp"

namespace {
namespace fs = std::filesystem;
using namespace dozavu_bench;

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

const fs::path& rtf_path() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / "tolvane-bench-dozavu-rtf";
    fs::create_directories(dir);
    fs::path out = dir / "lo" / "book.rtf";
    if (!fs::exists(out)) {
      fs::path src = dir / "book.fodt";
      std::ofstream(src, std::ios::binary) << generate();
      soffice(dir, {"--convert-to", "rtf", "--outdir", (dir / "lo").string(), src.string()});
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
  auto secs = convert_each_iteration(state, bytes, dozavu::Format::Rtf);
  if (!secs) return;
  dozavu_mbps = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6 / *secs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DozavuRtf300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One pandoc run on the same file (Markdown to /dev/null); `ratio` is our MB/s over pandoc's.
void BM_PandocRtf300Pages(benchmark::State& state) {
  if (!fs::exists(rtf_path())) {
    state.SkipWithError("LibreOffice (soffice) is not available: no RTF to convert");
    return;
  }
  const double size = static_cast<double>(fs::file_size(rtf_path()));
  auto secs = time_each_run(state, {"pandoc", "-f", "rtf", "-t", "gfm", "-o", "/dev/null", rtf_path().string()},
                            kPandocFailed);
  if (!secs) return;
  double mbps = size * static_cast<double>(state.iterations()) / 1e6 / *secs;
  report_ratio(state, "pandoc_mb_s", mbps, "dozavu_mb_s", dozavu_mbps);
}
BENCHMARK(BM_PandocRtf300Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
