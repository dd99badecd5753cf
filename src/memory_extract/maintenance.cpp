/*
 * Opens a memory service for one root at a time, applies the two deletions that the settings allow
 * and journals the combined count when it is above zero. A background task repeats that pass on
 * the given clock until its stop token is triggered. The task set is registered with the
 * application's services before the task is spawned, so a refused registration returns its error
 * with nothing running.
 */
#include "memory_extract/maintenance.hpp"

#include <condition_variable>
#include <mutex>

#include "app_state/app_state.hpp"
#include "memory/scopes.hpp"
#include "memory/service.hpp"
#include "memory_extract/tasks.hpp"
#include "memory_report/report.hpp"

namespace memory_extract {

size_t run_maintenance_once(app_state::AppState& app) {
  // The settings are copied once, so a change made during a pass does not split the roots between
  // old and new values.
  auto s = app.settings.with([](const stores::settings::SettingsStore& st) { return st.settings().memory; });
  size_t total = 0;
  for (const auto& root : memory::memory_roots(app.data_dir())) {
    auto svc = memory::MemoryService::from_roots({root});
    if (s.consolidate_enabled) total += svc.hygiene_prune();
    if (s.retention_days != 0) total += svc.clean_expired(s.retention_days, static_cast<size_t>(s.retention_min_keep_l1));
  }
  if (total > 0) {
    auto report = memory_report::MemoryChangeReport::make("maintenance", std::nullopt);
    report.pruned = total;
    memory_report::record(app, report);
  }
  return total;
}

core::Status spawn_daily_maintenance(app_state::AppState& app, std::shared_ptr<core::Clock> clock) {
  auto tasks = std::make_shared<Tasks>();
  auto reg = app_state::Service::of(std::string(kMaintenanceService), tasks);
  std::weak_ptr<Tasks> weak = tasks;
  reg.stop = [weak] {
    if (auto t = weak.lock()) t->stop_all();
  };
  if (auto r = app.services.add(std::move(reg)); !r.ok()) return r;
  app_state::AppState* a = &app;
  tasks->spawn([a, clock](std::stop_token st) {
    // Runs are counted from the start, not from a time of day.
    auto next = clock->now();
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      run_maintenance_once(*a);
      // Counts from the previous due time, not from the end of the run: a pass due at 10:00 that
      // takes five minutes is still followed by one at 10:00 the next day.
      next += kMaintenancePeriod;
      std::unique_lock lock(mu);
      clock->wait_until(cv, lock, st, next, [] { return false; });
    }
  });
  return {};
}

}  // namespace memory_extract
