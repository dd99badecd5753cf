// Packing a 2,000-file workspace (walk + finish) against `zip -qr` of the same files, and
// unpacking the resulting pack against `unzip -q`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "packs/archive.hpp"

namespace {

namespace fs = std::filesystem;

// Holds the generated notes and one finished pack of them, shared by the four benchmarks so that
// both sides of each comparison work on the same files. The members depend on their order: the
// folder must exist before root is derived from it, and the constructor writes the notes before it
// builds the pack.
struct Workspace {
  core::TempDir dir = core::TempDir::create("tolvane-bench-pack-").value();
  fs::path root = dir.path() / "ws";
  std::string pack;
  Workspace() {
    for (int d = 0; d < 20; ++d) {
      fs::create_directories(root / ("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(root / ("dir" + std::to_string(d)) / ("note" + std::to_string(f) + ".md"));
        for (int l = 0; l < 40; ++l) out << "Line " << l << " of a note about the workspace, file " << f << ".\n";
      }
    }
    pack = build();
  }
  std::string build() const {
    packs::PackManifest m;
    m.format = 1;
    m.id = "bench";
    m.name = "Bench";
    packs::PackBuilder b(m);
    unsigned count = 0;
    packs::walk(root, root, "w1", b, count, 0);
    // finish() is called on a moved builder, so each build needs a new one.
    return std::move(b).finish().first;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void run_tool(std::vector<std::string> argv, const fs::path& cwd) {
  core::process::Options o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  auto r = core::process::run(o);
  // Ends the whole program if the tool is missing or fails, so that a failed run never counts as a
  // fast one.
  if (!r.ok() || !r->status.success()) std::abort();
}

void BM_PackWalkFinish(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) benchmark::DoNotOptimize(w.build());
}
BENCHMARK(BM_PackWalkFinish)->Unit(benchmark::kMillisecond);

void BM_ZipQr(benchmark::State& state) {
  auto& w = workspace();
  const fs::path out = w.dir.path() / "zip-out.zip";
  for (auto _ : state) {
    // zip would update an existing archive, so the old one is removed to make each pass start from
    // nothing.
    fs::remove(out);
    run_tool({"zip", "-qr", out.string(), "ws"}, w.dir.path());
  }
}
BENCHMARK(BM_ZipQr)->Unit(benchmark::kMillisecond);

void BM_ExtractPackBytes(benchmark::State& state) {
  auto& w = workspace();
  const fs::path dest = w.dir.path() / "unpacked";
  for (auto _ : state) {
    // Clearing the target is timed here and in BM_UnzipQ alike, which keeps the two comparable.
    fs::remove_all(dest);
    fs::create_directories(dest);
    if (!packs::extract_pack_bytes(w.pack, dest).ok()) std::abort();
  }
}
BENCHMARK(BM_ExtractPackBytes)->Unit(benchmark::kMillisecond);

void BM_UnzipQ(benchmark::State& state) {
  auto& w = workspace();
  const fs::path zip = w.dir.path() / "pack.zip";
  // The temporary stream closes at the end of this statement, so the archive is complete before
  // unzip opens it.
  std::ofstream(zip, std::ios::binary) << w.pack;
  const fs::path dest = w.dir.path() / "unzipped";
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    run_tool({"unzip", "-q", zip.string(), "-d", dest.string()}, w.dir.path());
  }
}
BENCHMARK(BM_UnzipQ)->Unit(benchmark::kMillisecond);

}  // namespace
