// Reading a room's transcript: list_messages over a 100,000-line transcript (the target is
// under 300 ms), beside python3 reading the same JSON lines with json.loads (counter
// "python_ms", milliseconds per read).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "groups/types.hpp"

namespace {

using groups::types::GroupMessage;
using groups::types::GroupStore;

void BM_ListMessages100k(benchmark::State& state) {
  auto dir = core::TempDir::create("tv-bench-room");
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  GroupStore store(dir->path());
  // Members' replies of a busy room: a few sentences each, some with meta.
  for (int i = 0; i < 100000; ++i) {
    GroupMessage m{"m" + std::to_string(i), "room", i % 3 ? "staff" : "admin", i % 3 ? "anna" : "user",
                   "Reply number " + std::to_string(i) +
                       ": the order has shipped and the invoice is attached; tell me if anything is missing.",
                   "2026-01-01T10:00:00.123456+00:00",
                   i % 5 ? nullptr : core::json::Json{{"silent", true}, {"kind", "task"}}};
    if (!store.add_message(m).ok()) {
      state.SkipWithError("append failed");
      return;
    }
  }
  size_t n = 0;
  for (auto _ : state) {
    auto list = store.list_messages("room");
    n = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["messages"] = static_cast<double>(n);

  core::process::Options o;
  o.argv = {"python3", "-c",
            "import json, sys, time\n"
            "t = time.perf_counter()\n"
            "out = []\n"
            "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n'):\n"
            "    if line.strip():\n"
            "        out.append(json.loads(line))\n"
            "print((time.perf_counter() - t) * 1e3)\n",
            store.messages_path("room").string()};
  auto r = core::process::run(o);
  if (r && r->status.success()) state.counters["python_ms"] = std::stod(r->out);
}
BENCHMARK(BM_ListMessages100k)->Unit(benchmark::kMillisecond);

}  // namespace
