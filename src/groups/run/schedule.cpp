/*
 * Finds the timed triggers that have come due and starts them, keeping nothing between passes but
 * a JSON map from "room:trigger" to a last firing and a next run. A pass loads the map, checks the
 * triggers under the store lock and saves it; then each due entry is loaded again, advanced and
 * saved before its firing goes to spawn_task. The map has no lock here, so two passes must not run
 * at once; the loop makes them one after another.
 */
#include "groups/run/schedule.hpp"

#include <mutex>
#include <vector>

#include "core/board_time.hpp"
#include "groups/out.hpp"
#include "groups/run/fire.hpp"
#include "groups/run/tasks.hpp"
#include "stores/json_files.hpp"
#include "workflows/scheduler/cron.hpp"

namespace groups::run {

namespace fs = std::filesystem;
using core::json::Json;
using types::ScheduledTrigger;
using namespace std::chrono_literals;

std::string iso_of(std::chrono::system_clock::time_point t) {
  return stores::format_iso(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

fs::path schedule_path(const fs::path& data_dir) { return data_dir / "config" / "groups" / "schedule.json"; }

namespace {

// A missing key and a null both give nothing; any other non-string throws, and load_schedule then
// drops the whole schedule.
std::optional<std::string> text_or_null(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string cron_of(const Json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("cron");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool timed_kind(const std::string& kind) { return kind == "interval" || kind == "schedule" || kind == "briefing"; }

struct Due {
  std::string room_id;
  std::string trigger_id;
  std::string key;
};

// Whether the trigger fires at this pass; a trigger seen for the first time gets its entry.
bool due_check(Schedule& schedule, const std::string& key, const types::GroupTrigger& t,
               std::chrono::system_clock::time_point now) {
  auto entry = schedule.find(key);
  if (t.kind == "interval") {
    // First sight only starts the count, so an interval trigger first fires a full period later,
    // not at once.
    if (entry == schedule.end() || !entry->second.last_fired) {
      schedule[key] = ScheduledTrigger{iso_of(now), std::nullopt};
      return false;
    }
    const auto last = core::board_time::parse_rfc3339(*entry->second.last_fired).value_or(now);
    // Whole seconds are compared: with a period of 60, a pass 59.9 seconds after the last firing
    // counts 59 and leaves it to a later pass.
    return std::chrono::duration_cast<std::chrono::seconds>(now - last).count() >= interval_secs(t.config);
  }
  if (entry == schedule.end() || !entry->second.next_run) {
    if (auto next = workflows::scheduler::next_fire_iso(cron_of(t.config), now))
      schedule[key] = ScheduledTrigger{std::nullopt, *next};
    return false;
  }
  const auto next = core::board_time::parse_rfc3339(*entry->second.next_run);
  // A time already past still counts, so a cron time missed while the program was down fires once
  // at the next pass.
  return next && now >= *next;
}

}  // namespace

Schedule load_schedule(const fs::path& data_dir) {
  const fs::path path = schedule_path(data_dir);
  auto doc = stores::read_store_json(path);
  if (!doc) return {};
  Schedule out;
  try {
    if (!doc->is_object()) throw std::invalid_argument("not an object");
    for (const auto& [key, entry] : doc->items()) {
      if (!entry.is_object()) throw std::invalid_argument(key);
      out[key] = ScheduledTrigger{text_or_null(entry, "last_fired"), text_or_null(entry, "next_run")};
    }
  } catch (const std::exception&) {
    // Read as empty; the next save keeps the damaged file aside before replacing it.
    stores::note_damaged(path);
    // Entries read before the bad one are dropped too, so half a schedule is never used.
    return {};
  }
  return out;
}

void save_schedule(const fs::path& data_dir, const Schedule& schedule) {
  Json doc = Json::object();
  for (const auto& [key, entry] : schedule) {
    Json e = Json::object();
    e["last_fired"] = nullable(entry.last_fired);
    e["next_run"] = nullable(entry.next_run);
    doc[key] = std::move(e);
  }
  stores::atomic_write_text(schedule_path(data_dir), core::json::dump_pretty(doc));
}

int64_t interval_secs(const Json& config) {
  if (!config.is_object()) return 3600;
  auto it = config.find("every_secs");
  // Written without a fraction or an exponent, a number reads as an integer.
  if (it == config.end() || !it->is_number_integer()) return 3600;
  // The unsigned value is tested before the cast, which would turn one above INT64_MAX negative.
  // So 5 gives 10, 90 stays 90, and -1 or 60.0 gives 3600.
  if (it->is_number_unsigned()) {
    const uint64_t secs = it->get<uint64_t>();
    return secs > static_cast<uint64_t>(INT64_MAX) ? 3600 : std::max<int64_t>(10, static_cast<int64_t>(secs));
  }
  const int64_t secs = it->get<int64_t>();
  return secs < 0 ? 3600 : std::max<int64_t>(10, secs);
}

void time_pass(const api::ApiState& st, const EngineClock& clock) {
  app_state::AppState& app = *st.app;
  if (!app.settings.with([](auto& s) { return s.settings().modules.groups_enabled; })) return;
  auto store = out::store_of(app);
  if (!store) return;
  const fs::path& data_dir = app.data_dir();
  Schedule schedule = load_schedule(data_dir);
  const auto now = clock.wall();

  std::vector<Due> due;
  {
    std::lock_guard g(*store->lock());
    for (const auto& room : store->list_for(std::nullopt)) {
      if (!room.enabled) continue;
      for (const auto& t : room.triggers) {
        if (!t.enabled || !timed_kind(t.kind)) continue;
        const std::string key = room.id + ":" + t.id;
        if (due_check(schedule, key, t, now)) due.push_back({room.id, t.id, key});
      }
    }
  }
  // Must come before the loop, which reads the file again; it also keeps the entries due_check
  // made for triggers seen for the first time.
  save_schedule(data_dir, schedule);

  for (const auto& d : due) {
    // The schedule moves on before the firing: a firing that fails still counts as done.
    Schedule current = load_schedule(data_dir);
    ScheduledTrigger& entry = current[d.key];
    const auto fired = clock.wall();
    entry.last_fired = iso_of(fired);
    // The lock was let go after the check, so the room is looked up again: it may be gone, or its
    // cron changed.
    std::optional<types::Group> room;
    {
      std::lock_guard g(*store->lock());
      room = store->get(d.room_id);
    }
    if (room)
      for (const auto& t : room->triggers)
        if (t.id == d.trigger_id) {
          // Counted from the firing, not from the old next_run, so cron times missed in between
          // are skipped instead of fired one by one.
          if (t.kind == "schedule" || t.kind == "briefing")
            entry.next_run = workflows::scheduler::next_fire_iso(cron_of(t.config), fired);
          break;
        }
    save_schedule(data_dir, current);
    spawn_task([st, room_id = d.room_id, trigger_id = d.trigger_id, wall = clock.wall] {
      Json input = Json::object();
      input["time"] = iso_of(wall());
      (void)fire_trigger(st, room_id, trigger_id, std::move(input));
    });
  }
}

// A pass only queues its firings, so a slow one does not hold up the loop. With passes ten seconds
// apart, a period of 15 fires about 20 seconds after the last.
void run_time_loop(api::ApiState st, std::stop_token stop, EngineClock clock) {
  while (clock.clock->sleep_for(10s, stop)) time_pass(st, clock);
}

}  // namespace groups::run
