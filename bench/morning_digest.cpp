// The morning digest over 200 rooms with 50 task cards and 10 events each, read from real
// files (the digest keeps no cache: every call reads every room, tasks and events file).
#include <benchmark/benchmark.h>

#include <map>

#include "core/tempfile.hpp"
#include "groups/types.hpp"
#include "stores/json_files.hpp"

namespace {

// Fills a fresh temporary folder with rooms, tasks and events through the store's own save calls,
// then times only the composing of the digest. The cards mix done and open, urgent and normal,
// dated and undated, and the events fall on the current day.
void BM_ComposeDigest(benchmark::State& state) {
  auto tmp = core::TempDir::create("tolvane-digest-");
  if (!tmp) {
    state.SkipWithError("no temporary folder");
    return;
  }
  groups::types::GroupStore store(tmp->path());
  const auto now = std::chrono::system_clock::now();
  // Midnight UTC of the current day; the events below start every two hours from it, 00:00 to
  // 18:00.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  for (int r = 0; r < 200; ++r) {
    groups::types::Group g;
    g.id = "room" + std::to_string(r);
    g.title = "Room " + std::to_string(r);
    // format_iso takes nanoseconds, so room 5 is created five seconds after the epoch. The int64_t
    // cast is needed because the product would overflow an int from r = 3 on.
    g.created_at = stores::format_iso(int64_t(r) * 1000000000);
    (void)store.save(g);
    std::map<std::string, tools::OfficeTask> tasks;
    for (int t = 0; t < 50; ++t) {
      tools::OfficeTask task;
      task.id = "t" + std::to_string(t);
      task.group_id = g.id;
      task.title = "Task " + std::to_string(t);
      task.status = t % 5 == 0 ? "done" : "open";
      task.priority = t % 7 == 0 ? "urgent" : "normal";
      // Every third card has no due date. The others keep a one-digit month and day ending: t = 13
      // gives 2026-05-13T10:00.
      task.due = t % 3 == 0 ? "" : "2026-0" + std::to_string(1 + t % 9) + "-1" + std::to_string(t % 10) + "T10:00";
      task.updated_at = stores::now_iso();
      tasks[task.id] = task;
    }
    store.save_tasks(g.id, tasks);
    std::map<std::string, tools::OfficeEvent> events;
    for (int e = 0; e < 10; ++e) {
      tools::OfficeEvent ev;
      ev.id = "e" + std::to_string(e);
      ev.group_id = g.id;
      ev.title = "Event " + std::to_string(e);
      ev.start = stores::format_iso(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (day + std::chrono::hours(2 * e)).time_since_epoch())
                                        .count());
      ev.participants = {"ann", "bob"};
      events[ev.id] = ev;
    }
    store.save_events(g.id, events);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.compose_digest("(all rooms)"));
}

BENCHMARK(BM_ComposeDigest)->Unit(benchmark::kMillisecond);

}  // namespace
