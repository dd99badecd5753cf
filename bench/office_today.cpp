// GET /api/office/today from a real manager over 200 rooms with 50 task cards and 20 upcoming
// events each: the best and the median answer time (the goal is under 250 ms).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/json.hpp"
#include "groups/types.hpp"
#include "manager_harness.hpp"
#include "stores/json_files.hpp"

namespace {

using core::json::Json;

// Writes the rooms straight to JSON files, without going through a group store, and then times
// requests for the day view against a manager started with them. write_rooms is passed to
// StartedManager as the step that fills its data folder, and the requests follow once the manager
// has been set up. In total there are 10,000 cards and 4,000 events, split evenly between two
// companies.
void write_rooms(const std::filesystem::path& data) {
  const auto dir = data / "config" / "groups";
  std::filesystem::create_directories(dir);
  for (int r = 0; r < 200; ++r) {
    char id[16];
    std::snprintf(id, sizeof id, "room-%03d", r);
    groups::types::Group g;
    g.id = id;
    g.title = std::string("Room ") + id;
    g.company_id = r % 2 ? "default" : "acme";
    g.created_at = g.updated_at = "2026-01-01T00:00:00Z";
    stores::atomic_write_text(dir / (g.id + ".json"), core::json::dump_pretty(g.to_json()));
    Json tasks = Json::object(), events = Json::object();
    for (int i = 0; i < 50; ++i) {
      tools::OfficeTask t;
      // The room's id is part of the card's id, as in room-007-t12, so ids stay unique across
      // rooms.
      t.id = g.id + "-t" + std::to_string(i);
      t.group_id = g.id;
      t.title = "Card " + std::to_string(i);
      t.status = i % 3 ? "open" : "done";
      // Odd cards are due on the 15th of a month from 1 to 9, so i = 13 gives 2026-05-15; even
      // cards have no due date.
      t.due = i % 2 ? "2026-0" + std::to_string(1 + i % 9) + "-15" : "";
      t.created_at = t.updated_at = "2026-02-" + std::to_string(10 + i % 18) + "T10:00:00Z";
      tasks[t.id] = groups::types::task_to_json(t);
    }
    for (int i = 0; i < 20; ++i) {
      tools::OfficeEvent e;
      e.id = g.id + "-e" + std::to_string(i);
      e.group_id = g.id;
      e.title = "Meeting " + std::to_string(i);
      // Days run from 10 to 29, always two digits and valid in May.
      e.start = "2030-05-" + std::to_string(10 + i) + "T09:30";
      e.participants = {"ana", "bob"};
      e.created_at = e.updated_at = "2026-02-01T10:00:00Z";
      events[e.id] = groups::types::event_to_json(e);
    }
    // Cards and events lie beside the room's own file under the same stem: room-007.json,
    // room-007.tasks.json, room-007.events.json.
    stores::atomic_write_text(dir / (g.id + ".tasks.json"), core::json::dump_pretty(tasks));
    stores::atomic_write_text(dir / (g.id + ".events.json"), core::json::dump_pretty(events));
  }
}

void BM_OfficeToday(benchmark::State& state) {
  bench_support::StartedManager m(write_rooms);
  auto bytes = bench_support::time_gets(state, m, "/api/office/today",
                                        [](const bench_support::Answer& a) { return a.status == 200; },
                                        "the day view failed");
  if (bytes) state.counters["body_kb"] = static_cast<double>(*bytes) / 1024.0;
}
BENCHMARK(BM_OfficeToday)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
