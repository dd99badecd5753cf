// Workbook conversion speed: a 200,000-row XLSX written by headless LibreOffice (from a generated
// CSV of text, integers, decimals and dates) through `dozavu::to_markdown_bytes`, against gnumeric's
// `ssconvert` writing the same workbook as CSV (pandoc reads no workbooks). The workbook is
// cached in the temp folder; both runs report rows per second, and the second the ratio.
#include <random>

#include "dozavu_bench.hpp"

namespace {
namespace fs = std::filesystem;
using namespace dozavu_bench;

constexpr int kRows = 200'000;

fs::path bench_dir() {
  fs::path dir = fs::temp_directory_path() / "tolvane-bench-dozavu-xlsx";
  fs::create_directories(dir);
  return dir;
}

// The LibreOffice-made workbook's path and bytes; empty when LibreOffice is not installed.
const std::pair<fs::path, std::string>& workbook() {
  static const std::pair<fs::path, std::string> wb = [] {
    const fs::path dir = bench_dir(), csv = dir / "rows.csv", xlsx = dir / "rows.xlsx";
    if (!fs::exists(xlsx)) {
      static const char* cities[] = {"Köln", "Paris", "Linz", "Porto", "Oslo", "Riga", "Bern", "Graz"};
      std::mt19937 rng(41);
      std::ofstream out(csv, std::ios::binary);
      out << "Id,City,Units,Price,Day,Note\n";
      for (int r = 1; r < kRows; ++r)
        out << r << ',' << cities[rng() % 8] << ',' << rng() % 5000 << ',' << (rng() % 100000) / 100.0 << ",2024-"
            << 1 + rng() % 12 << '-' << 1 + rng() % 28 << ",row " << r << " of the sample\n";
      out.close();
      soffice(dir, {"--infilter=Text - txt - csv (StarCalc):44,34,76,1", "--convert-to", "xlsx", "--outdir", dir.string(),
                    csv.string()});
    }
    return std::pair{xlsx, read_file(xlsx)};
  }();
  return wb;
}

double dozavu_rows_per_s = 0;

void BM_DozavuXlsx200kRows(benchmark::State& state) {
  const auto& [path, bytes] = workbook();
  if (bytes.empty()) {
    state.SkipWithError("LibreOffice Calc is not installed: no workbook to convert");
    return;
  }
  auto secs = convert_each_iteration(state, bytes, dozavu::Format::Spreadsheet);
  if (!secs) return;
  dozavu_rows_per_s = kRows * static_cast<double>(state.iterations()) / *secs;
  state.counters["rows_s"] = dozavu_rows_per_s;
}
BENCHMARK(BM_DozavuXlsx200kRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One ssconvert run writing the same workbook as CSV; `ratio` is our rows per second over its.
void BM_SsconvertXlsx200kRows(benchmark::State& state) {
  const auto& [path, bytes] = workbook();
  const fs::path csv = bench_dir() / "ssconvert.csv";
  const char* failure = "ssconvert is not installed or failed: skipping the comparison";
  if (bytes.empty()) {
    state.SkipWithError(failure);
    return;
  }
  auto secs = time_each_run(state, {"ssconvert", path.string(), csv.string()}, failure);
  if (!secs) return;
  double rps = kRows * static_cast<double>(state.iterations()) / *secs;
  report_ratio(state, "ssconvert_rows_s", rps, "dozavu_rows_s", dozavu_rows_per_s);
}
BENCHMARK(BM_SsconvertXlsx200kRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
