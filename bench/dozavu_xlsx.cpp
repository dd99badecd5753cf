// Workbook conversion speed: a 200,000-row XLSX written by headless LibreOffice (from a generated
// CSV of text, integers, decimals and dates) through `dozavu::to_markdown_bytes`, against gnumeric's
// `ssconvert` writing the same workbook as CSV (pandoc reads no workbooks). The workbook is
// cached in the temp folder; both runs report rows per second, and the second the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/process.hpp"
#include "dozavu/dozavu.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kRows = 200'000;

bool run_quiet(std::vector<std::string> argv) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto r = core::process::run(o);
  return r && r->status.success();
}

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
      run_quiet({"soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + (dir / "profile").string(),
                 "--infilter=Text - txt - csv (StarCalc):44,34,76,1", "--convert-to", "xlsx", "--outdir", dir.string(),
                 csv.string()});
    }
    std::ifstream in(xlsx, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::pair{xlsx, ss.str()};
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
  size_t out_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto md = dozavu::to_markdown_bytes(bytes, dozavu::Format::Spreadsheet);
    if (!md) {
      state.SkipWithError(md.error().display().c_str());
      return;
    }
    out_bytes = md->size();
    benchmark::DoNotOptimize(md);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  dozavu_rows_per_s = kRows * static_cast<double>(state.iterations()) / secs;
  state.counters["rows_s"] = dozavu_rows_per_s;
  state.counters["input_mb"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["output_mb"] = static_cast<double>(out_bytes) / 1e6;
}
BENCHMARK(BM_DozavuXlsx200kRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One ssconvert run writing the same workbook as CSV; `ratio` is our rows per second over its.
void BM_SsconvertXlsx200kRows(benchmark::State& state) {
  const auto& [path, bytes] = workbook();
  const fs::path csv = bench_dir() / "ssconvert.csv";
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = !bytes.empty() && run_quiet({"ssconvert", path.string(), csv.string()});
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("ssconvert is not installed or failed: skipping the comparison");
      return;
    }
  }
  double rps = kRows * static_cast<double>(state.iterations()) / secs;
  state.counters["ssconvert_rows_s"] = rps;
  state.counters["dozavu_rows_s"] = dozavu_rows_per_s;
  state.counters["ratio"] = dozavu_rows_per_s > 0 ? dozavu_rows_per_s / rps : 0;
}
BENCHMARK(BM_SsconvertXlsx200kRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
