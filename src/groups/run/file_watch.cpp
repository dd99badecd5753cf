/*
 * Turns new names in watched folders into trigger firings. A pass first copies the enabled folder
 * triggers out under the store's mutex, then lists the folders with the mutex free and compares
 * each listing with the one kept in the state. The state belongs to the loop that makes the
 * passes; the firing tasks get copies and never touch it.
 */
#include "groups/run/file_watch.hpp"

#include <mutex>
#include <vector>

#include "groups/out.hpp"
#include "groups/run/fire.hpp"
#include "groups/run/tasks.hpp"

namespace groups::run {

using core::json::Json;
using namespace std::chrono_literals;

namespace {

struct Watched {
  std::string room_id;
  std::string trigger_id;
  std::string workspace;
  std::string path;
  std::string label;
};

std::optional<std::string> text_member(const Json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void watch_pass(const api::ApiState& st, WatchState& state) {
  app_state::AppState& app = *st.app;
  if (!app.settings.with([](auto& s) { return s.settings().modules.groups_enabled; })) {
    // Forgetting the listings means that files which arrive while the module is off do not fire
    // when it is on again: the next pass just records them.
    state.clear();
    return;
  }
  auto store = out::store_of(app);
  if (!store) return;
  std::vector<Watched> watched;
  {
    std::lock_guard g(*store->lock());
    for (const auto& room : store->list_for(std::nullopt)) {
      if (!room.enabled) continue;
      for (const auto& t : room.triggers) {
        if (!t.enabled || t.kind != "folder") continue;
        // The room's workspace applies when the setting is missing or not text; an empty text is
        // kept as it is. A missing path becomes empty and is skipped below.
        watched.push_back({room.id, t.id, text_member(t.config, "workspace").value_or(room.workspace),
                           text_member(t.config, "path").value_or(""), t.label});
      }
    }
  }
  for (const auto& w : watched) {
    if (w.path.empty()) continue;
    const std::string key = w.room_id + ":" + w.trigger_id;
    DirSignature now = dir_signature(out::resolve(app, w.workspace, w.path));
    // A trigger seen for the first time gets an empty listing here, which the check below treats
    // as nothing to compare with.
    DirSignature& before = state[key];
    std::vector<std::string> fresh;
    // Names alone are compared. After {a, b}, a listing of {b, c} fires for c; the loss of a and a
    // change inside b fire nothing.
    for (const auto& [name, _] : now)
      if (!before.contains(name)) fresh.push_back(name);
    // Must be read before the new listing replaces the old one on the next line.
    const bool had_files = !before.empty();
    before = std::move(now);
    if (!had_files || fresh.empty()) continue;
    // The names already count as seen, so a firing that fails is not repeated by the next pass.
    spawn_task([st, w, fresh = std::move(fresh)] {
      for (const auto& name : fresh) {
        Json input = Json::object();
        input["path"] = name;
        input["trigger"] = w.label;
        (void)fire_trigger(st, w.room_id, w.trigger_id, std::move(input));
      }
    });
  }
}

void run_file_watch(api::ApiState st, std::stop_token stop, EngineClock clock) {
  WatchState state;
  while (clock.clock->sleep_for(3s, stop)) watch_pass(st, state);
}

}  // namespace groups::run
