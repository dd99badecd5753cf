/*
 * Starts published workflows by time and by file changes, in two independent loops. `run_loop`
 * calls `tick`, which marks due jobs as running in the job table on disk and spawns `fire` for
 * each; `fire` runs the workflow and clears the mark. Both change the table only while holding
 * `file_lock()`. `run_file_watch` calls `watch_pass`, which runs workflows on its own thread and
 * keeps its signatures in memory only, so after a restart the first pass records afresh.
 */
#include "workflows/engine/runtime/scheduler_loop.hpp"

#include <sys/stat.h>

#include <vector>

#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/board_time.hpp"
#include "core/dir_signature.hpp"
#include "core/json.hpp"
#include "workflows/dedup.hpp"
#include "workflows/scheduler/cron.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace workflows::scheduler {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr std::chrono::seconds kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                 std::chrono::seconds(6)};

// One fire: up to four attempts, then the job's running mark is cleared.
void fire(const std::shared_ptr<app_state::AppState>& app, const LoopClock& clock, const std::string& key,
          const std::string& workspace, const std::string& workflow, const std::string& node_id,
          const std::string& kind, const std::string& slot) {
  const WorkflowEngine engine(app->data_dir());
  for (size_t attempt = 0;; ++attempt) {
    auto run = engine.run_triggered(*app, workspace, workflow, kind, fire_payload(slot, node_id));
    // `attempt` counts from 0, so delays 0 to 2 follow the first three failures and a failure at
    // attempt 3 leaves before a fourth delay would be read.
    if (run.ok() || attempt == std::size(kRetryDelays)) break;
    // A stop during the wait only leaves the loop; the running mark is still cleared below.
    if (!clock.clock->sleep_for(kRetryDelays[attempt], core::background::stop_token())) break;
  }
  // The lock is taken after the attempts, so a long run does not hold up the ticks. The table is
  // loaded anew because it may have changed meanwhile; a job removed since then is simply not
  // found.
  std::lock_guard held(file_lock());
  Jobs jobs = load(app->data_dir());
  if (auto it = jobs.find(key); it != jobs.end()) it->second.running = false;
  save(app->data_dir(), jobs);
}

}  // namespace

Json fire_payload(const std::string& slot, const std::string& node_id) {
  Json payload = Json::object();
  payload["scheduled_time"] = slot;
  payload["node_id"] = node_id;
  return payload;
}

std::string trigger_kind(const std::string& node_kind, const std::string& cron) {
  if (node_kind == "start.briefing") return "briefing";
  if (cron.find("*/") != std::string::npos && cron.ends_with("* * * *")) return "interval";
  return "schedule";
}

std::string fire_key(const ScheduledJob& job, const std::string& slot) {
  return job.workspace + ":" + job.workflow + ":" + job.node_id + ":" + slot;
}

size_t tick(const std::shared_ptr<app_state::AppState>& app, const LoopClock& clock,
            std::chrono::system_clock::time_point now) {
  const fs::path& root = app->data_dir();
  std::lock_guard held(file_lock());
  Jobs jobs = load(root);
  // Due jobs are copied, so `job.next_run` still holds the slot being fired after the table entry
  // has moved on.
  std::vector<ScheduledJob> due;
  for (const auto& [_, job] : jobs) {
    // A running job keeps its `next_run`, so a slot that comes due meanwhile fires on a tick after
    // the run has ended.
    if (!job.enabled || job.running) continue;
    auto at = core::board_time::parse_rfc3339(job.next_run);
    if (at && *at <= now) due.push_back(job);
  }
  const WorkflowStore store(root);
  size_t fired = 0;
  for (const auto& job : due) {
    const std::string slot = job.next_run;
    if (dedup::seen_at(root, fire_key(job, slot), now)) continue;
    if (auto it = jobs.find(job.key); it != jobs.end()) {
      it->second.running = true;
      it->second.last_run = slot;
      // Counted from `now`, not from the slot, so missed slots collapse into one fire: a
      // five-minute job due at 10:05 but fired at 10:12 goes on at 10:15. Without a next time the
      // slot stays.
      it->second.next_run = next_fire_iso(job.cron, now).value_or(slot);
    }
    // Saved before the thread starts, so the table `fire` loads already carries the mark and the
    // new times.
    save(root, jobs);
    // Stays empty when the workflow or node is no longer published; the cron text alone then
    // decides the kind.
    std::string node_kind;
    if (auto pub = store.get_published(job.workspace, job.workflow))
      if (const Node* node = pub->doc.find_node(job.node_id)) node_kind = node->kind;
    const std::string kind = trigger_kind(node_kind, job.cron);
    // Everything is captured by value, since the run outlives this loop's variables; the shared
    // pointer keeps the state alive.
    core::background::spawn([app, clock, job, kind, slot] {
      fire(app, clock, job.key, job.workspace, job.workflow, job.node_id, kind, slot);
    });
    ++fired;
  }
  return fired;
}

void run_loop(std::shared_ptr<app_state::AppState> app, std::stop_token stop, LoopClock clock) {
  while (clock.clock->sleep_for(kTickInterval, stop)) tick(app, clock, clock.wall());
}

// ---- file triggers ----

std::string resolve(app_state::AppState& app, const std::string& workspace, const std::string& path) {
  fs::path given(path);
  if (given.is_absolute()) return path;
  std::string base = ".";
  if (auto ws = app.workspaces.with([&](auto& s) { return s.get_workspace(workspace); }); ws && !ws->path.empty())
    base = ws->path;
  return (fs::path(base) / given).string();
}

Signature file_signature(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Times before 1970 count as 0. A file of 120 bytes modified at second 1700000000 gets the value
  // 1700000120.
  const uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  return {{path, static_cast<uint64_t>(st.st_size) + mtime}};
}

Signature dir_signature(const std::string& path) {
  Signature out;
  for (const auto& [name, mtime] : core::dir_signature(path)) out.emplace(name, mtime > 0 ? uint64_t(mtime) : 0);
  return out;
}

size_t watch_pass(app_state::AppState& app, WatchMemory& memory) {
  const WorkflowStore store(app.data_dir());
  const WorkflowEngine engine(app.data_dir());
  size_t started = 0;
  for (const auto& [workspace, pub] : store.all_published()) {
    const Workflow& doc = pub.doc;
    if (doc.disabled) continue;
    for (const auto& node : doc.nodes) {
      const bool file_node = node.kind == "start.file_update";
      if (!file_node && node.kind != "start.folder") continue;
      const Json* p = node.setting("path");
      if (!p || !p->is_string() || p->get_ref<const std::string&>().empty()) continue;
      const std::string resolved = resolve(app, workspace, p->get<std::string>());
      Signature now = file_node ? file_signature(resolved) : dir_signature(resolved);
      // The node id is part of the key, so two nodes watching the same path each see a change.
      Signature& remembered = memory[workspace + ":" + doc.id + ":" + node.id];
      // The new signature is remembered before any workflow starts, so a failed run is not
      // repeated on the next pass.
      const Signature previous = std::exchange(remembered, now);
      if (previous.empty()) continue;  // the first sight only records
      std::vector<std::string> changes;
      for (const auto& [name, value] : now) {
        auto old = previous.find(name);
        // A file node reacts to a changed value, a folder node only to a new name. From {a: 5} to
        // {a: 9, b: 1} a folder reports just "b"; removed files start nothing.
        if (file_node ? (old != previous.end() && old->second != value) : old == previous.end())
          changes.push_back(name);
      }
      for (const auto& change : changes) {
        Json payload = Json::object();
        // For a file node this is the resolved path, for a folder node just the file's name inside
        // the folder.
        payload["path"] = change;
        payload["node_id"] = node.id;
        (void)engine.run_triggered(app, workspace, doc.id, file_node ? "file_update" : "new_file",
                                   std::move(payload));
        ++started;
      }
    }
  }
  return started;
}

void run_file_watch(std::shared_ptr<app_state::AppState> app, std::stop_token stop, LoopClock clock) {
  WatchMemory memory;
  while (clock.clock->sleep_for(kWatchInterval, stop)) watch_pass(*app, memory);
}

}  // namespace workflows::scheduler
