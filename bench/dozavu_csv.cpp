// CSV conversion speed: a 20 MB CSV written by LibreOffice through `dozavu::to_markdown_bytes`,
// and, on a 2 MB slice of the same file, against Debian's `pandoc -f csv -t gfm` run as a child
// process. pandoc converts about 0.2 MB/s, so the whole 20 MB would keep it busy for minutes;
// the slice keeps the comparison short. The source rows are generated here (mixed text, quoted
// commas, semicolons and quotes, a quoted line break every 50 rows, numbers, dates) and then
// round-tripped through headless LibreOffice once; the result is cached in the temp folder.
// Without LibreOffice the generated file is used as it is, and the run says so.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>

#include "dozavu_bench.hpp"

namespace {
namespace fs = std::filesystem;
using namespace dozavu_bench;

constexpr size_t kBytes = 20'000'000;
constexpr size_t kSlice = 2'000'000;

std::string quote(const std::string& s) {
  if (s.find_first_of(",\";\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string generate() {
  static const char* words[] = {"alpha", "Köln", "beta", "Zoë", "gamma", "delta, inc", "say \"hi\"", "x;y",
                                "naïve", "omega"};
  std::mt19937 rng(38);
  std::string d = "Id,Name,City,Amount,Date,Note\n";
  char date[16];
  for (uint64_t i = 0; d.size() < kBytes; ++i) {
    std::snprintf(date, sizeof date, "2024-%02d-%02d", int(1 + i % 12), int(1 + i % 28));
    std::string note = std::string(words[rng() % 10]) + (i % 50 == 0 ? " and\nmore" : "");
    d += std::to_string(i) + "," + quote(words[rng() % 10]) + "," + quote(words[rng() % 10]) + "," +
         std::to_string(rng() % 100000 / 100.0).substr(0, 6) + "," + date + "," + quote(note) + "\n";
  }
  return d;
}

struct Inputs {
  std::string csv;        // the 20 MB file
  std::string slice;      // its first records, about 2 MB, cut at a record boundary
  fs::path slice_path;
  bool from_libreoffice = false;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    fs::path dir = fs::temp_directory_path() / "tolvane-bench-dozavu";
    fs::create_directories(dir);
    fs::path lo = dir / "lo" / "generated.csv";
    if (!fs::exists(lo) || fs::file_size(lo) < kBytes) {
      fs::path gen = dir / "generated.csv";
      std::ofstream(gen, std::ios::binary) << generate();
      soffice(dir, {"--infilter=CSV:44,34,76,1", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir",
                    (dir / "lo").string(), gen.string()});
    }
    if (fs::exists(lo) && fs::file_size(lo) >= kBytes) {
      r.csv = read_file(lo);
      r.from_libreoffice = true;
    } else {
      std::fprintf(stderr, "LibreOffice (soffice) is not available: using our own generated 20 MB CSV\n");
      r.csv = generate();
    }
    // Cut after a line feed that is followed by a new record (a row id and a comma).
    size_t cut = r.csv.find('\n', kSlice);
    while (cut != std::string::npos && !(cut + 1 < r.csv.size() && std::isdigit((unsigned char)r.csv[cut + 1]) &&
                                         r.csv.find(',', cut) < r.csv.find('\n', cut + 1)))
      cut = r.csv.find('\n', cut + 1);
    r.slice = r.csv.substr(0, cut == std::string::npos ? r.csv.size() : cut + 1);
    r.slice_path = dir / ("slice-" + std::to_string(::getpid()) + ".csv");
    std::ofstream(r.slice_path, std::ios::binary) << r.slice;
    return r;
  }();
  return in;
}

double dozavu_slice_mbps = 0;

// Our conversion of `bytes`; the loop's seconds, or nothing after a failed conversion.
std::optional<double> convert(benchmark::State& state, const std::string& bytes) {
  auto secs = convert_each_iteration(state, bytes, dozavu::Format::Csv);
  if (!secs) return std::nullopt;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["libreoffice_made"] = inputs().from_libreoffice ? 1 : 0;
  return secs;
}

void BM_DozavuCsv20MB(benchmark::State& state) { convert(state, inputs().csv); }
BENCHMARK(BM_DozavuCsv20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DozavuCsvSlice(benchmark::State& state) {
  auto secs = convert(state, inputs().slice);
  if (!secs) return;
  dozavu_slice_mbps = static_cast<double>(inputs().slice.size()) * static_cast<double>(state.iterations()) / 1e6 / *secs;
}
BENCHMARK(BM_DozavuCsvSlice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One pandoc run on the slice (Markdown to /dev/null); `ratio` is our MB/s over pandoc's.
void BM_PandocCsvSlice(benchmark::State& state) {
  const Inputs& in = inputs();
  auto secs = time_each_run(state, {"pandoc", "-f", "csv", "-t", "gfm", "-o", "/dev/null", in.slice_path.string()},
                            kPandocFailed);
  if (secs) {
    double mbps = static_cast<double>(in.slice.size()) * static_cast<double>(state.iterations()) / 1e6 / *secs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.slice.size()));
    report_ratio(state, "pandoc_mb_s", mbps, "dozavu_mb_s", dozavu_slice_mbps);
  }
  fs::remove(in.slice_path);
}
BENCHMARK(BM_PandocCsvSlice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
