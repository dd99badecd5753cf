// Loading and saving a data/channels.json of 1,000 channels with ten interfaces each (the
// target is under 50 ms each), beside python3's json.load and json.dump of the same file
// (counters "python_load_ms" and "python_dump_ms").
#include <benchmark/benchmark.h>

#include "connectors/store.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace {

using connectors::Channel;
using connectors::store::ChannelStore;

// Both benchmarks work on one folder that data_dir() builds and saves on its first call, so
// whichever runs first pays for the set-up before its timing loop starts. The load benchmark reads
// the stored file afresh on each pass, while the save benchmark loads once and then writes the
// same store again and again. After its loop each one hands a small script to python_ms(), which
// runs it on the same channels.json and returns the figure shown as a counter.
connectors::InterfaceDef interface_def(size_t i) {
  connectors::InterfaceDef d;
  d.name = "operation_" + std::to_string(i);
  d.title = "Operation " + std::to_string(i);
  d.description = "Runs operation " + std::to_string(i) + " of this channel with the given arguments.";
  d.args = {{"to", "Recipient", "string", "Peer id / address on the channel.", true},
            {"text", "Text", "string", "The message body.", true}};
  return d;
}

// A data folder whose channels.json holds 1,000 channels with ten interfaces each.
const core::TempDir& data_dir() {
  // The lambda runs once, on the first call. The static then owns the folder, so the path stays
  // valid for both benchmarks.
  static const core::TempDir dir = [] {
    auto d = core::TempDir::create("tv-bench-channels");
    if (!d) std::abort();
    auto store = ChannelStore::load(d->path());
    for (size_t c = 0; c < 1000; ++c) {
      auto ch = Channel::discovered("channel-" + std::to_string(c), "telegram", "Channel " + std::to_string(c),
                                    core::json::Json{{"token_ref", "secret:bot" + std::to_string(c)}});
      // Emptied first so that each channel ends with exactly ten interfaces, whatever discovered()
      // put there.
      ch.capabilities.interfaces.clear();
      for (size_t i = 0; i < 10; ++i) ch.capabilities.interfaces.push_back(interface_def(i));
      ch.allow_from = {"alice", "bob"};
      ch.ignore.push_back({"spammer", "Spam", "2026-01-01T00:00:00+00:00", {"c1a2b3"}});
      // Each channel needs an id of its own: a repeated key would not be inserted, and the load
      // benchmark expects exactly 1,000 channels.
      store.channels().emplace(ch.id, std::move(ch));
    }
    // The benchmarks read the folder from disk, so the store must be written before the lambda
    // returns.
    store.save();
    return std::move(*d);
  }();
  return dir;
}

// Runs `script` with the file's path as sys.argv[1] and reads the number it prints. A run that
// cannot start or exits with an error gives -1, so a negative counter means there is no Python
// figure.
double python_ms(const std::string& script, const std::filesystem::path& file) {
  core::process::Options o;
  o.argv = {"python3", "-c", script, file.string()};
  auto r = core::process::run(o);
  if (!r || !r->status.success()) return -1;
  return std::stod(r->out);
}

void BM_LoadChannelStore(benchmark::State& state) {
  const auto& dir = data_dir();
  for (auto _ : state) {
    auto s = ChannelStore::load(dir.path());
    if (s.channels().size() != 1000) state.SkipWithError("the store did not load");
    benchmark::DoNotOptimize(s);
  }
  // The script times ten loads in seconds, and times 100 turns that into milliseconds per load:
  // 0.3 s for ten gives 30.
  state.counters["python_load_ms"] = python_ms(
      "import json, sys, time\n"
      "t = time.perf_counter()\n"
      "for _ in range(10):\n  d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print((time.perf_counter() - t) * 100)\n",
      dir.path() / "data" / "channels.json");
}
BENCHMARK(BM_LoadChannelStore)->Unit(benchmark::kMillisecond);

void BM_SaveChannelStore(benchmark::State& state) {
  const auto& dir = data_dir();
  // Loaded outside the loop, so only save() is timed.
  auto s = ChannelStore::load(dir.path());
  for (auto _ : state) s.save();
  // Python writes to channels.json.py beside the original, which leaves the store's own file as
  // save() wrote it.
  state.counters["python_dump_ms"] = python_ms(
      "import json, sys, time\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "t = time.perf_counter()\n"
      "for _ in range(10):\n"
      "  with open(sys.argv[1] + '.py', 'w', encoding='utf-8') as f: json.dump(d, f, indent=2, ensure_ascii=False)\n"
      "print((time.perf_counter() - t) * 100)\n",
      dir.path() / "data" / "channels.json");
}
BENCHMARK(BM_SaveChannelStore)->Unit(benchmark::kMillisecond);

}  // namespace
