/*
 * Polls watched folders and files and starts the workflows that listen to them. After each pause
 * run_watch_loop copies the entries, tick compares the due ones with their last snapshots, and
 * fire_events records the differences, announces them on the bus and runs the matching workflows.
 * The snapshots live in one FsWatchState local to the loop, so a restarted loop takes new
 * baselines. The shared store is used under its mutex, which is released before files are polled
 * or workflows run.
 */
#include "fs_inputs/loop/watch_loop.hpp"

#include <sys/stat.h>

#include <chrono>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace fs_inputs {

namespace fs = std::filesystem;

Signature dir_signature(const std::string& folder) { return core::dir_signature(folder); }

// Maps the file's name to its modification time in seconds. A missing path or something other than
// a regular file gives an empty map, so tick sees a vanished file as deleted and a returning one
// as new. stat follows links, so a link shows its target's time.
Signature file_signature(const std::string& path) {
  Signature out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const fs::path p(path);
  const std::string name = p.filename().empty() ? path : p.filename().string();
  out[core::text::repair_utf8(name)] = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
  return out;
}

FsEvent mk(const FsInputEntry& e, const std::string& kind, const std::string& name) {
  return FsEvent{e.id, e.title, kind, name};
}

// Returns the changes of the entries that are due and stores their new snapshots. With old {a: 10,
// b: 10} and new {a: 12, c: 5}, and all three tracking switches on, a is modified, c is new and b,
// reported last, is deleted.
std::vector<FsEvent> FsWatchState::tick(const std::vector<FsInputEntry>& entries,
                                        const std::function<std::string(const FsInputEntry&)>& resolve,
                                        uint64_t now) {
  std::vector<FsEvent> out;
  for (const auto& e : entries) {
    if (!e.enabled || e.path.empty()) continue;
    const uint64_t interval = e.interval_secs == 0 ? 1 : e.interval_secs;
    const uint64_t last = last_checked.contains(e.id) ? last_checked[e.id] : 0;
    // An entry not seen before has last 0, so epoch seconds make it due at once. A clock that
    // steps back gives 0 instead of a huge unsigned difference.
    if ((now > last ? now - last : 0) < interval) continue;
    last_checked[e.id] = now;
    const std::string path = resolve(e);
    Signature fresh = e.kind == "file" ? file_signature(path) : dir_signature(path);
    auto it = signatures.find(e.id);
    if (it == signatures.end()) {
      signatures.emplace(e.id, std::move(fresh));
      continue;  // the first poll is the baseline
    }
    // Snapshots keep ignored names too, since the filter works on the events: a name that stops
    // being ignored does not turn up as new.
    Signature old = std::exchange(it->second, std::move(fresh));
    for (const auto& [name, mtime] : it->second) {
      if (e.is_ignored(name)) continue;
      auto was = old.find(name);
      if (was != old.end()) {
        if (e.track_modified && was->second != mtime) out.push_back(mk(e, "modified", name));
      } else if (e.track_new) {
        out.push_back(mk(e, "new", name));
      }
    }
    if (e.track_deleted)
      for (const auto& [name, _] : old)
        if (!it->second.contains(name) && !e.is_ignored(name)) out.push_back(mk(e, "deleted", name));
  }
  return out;
}

// Both maps go together, so an entry polled after this takes a fresh baseline at once.
void FsWatchState::clear() {
  signatures.clear();
  last_checked.clear();
}

// An absolute path is used as it is. A relative one is joined to the workspace's folder, or to the
// current directory when the workspace is unknown or has no path.
std::string resolve_entry(app_state::AppState& app, const FsInputEntry& e) {
  fs::path base = app.workspaces.with([&](const auto& ws) {
    auto w = ws.get_workspace(e.workspace);
    return w && !w->path.empty() ? fs::path(w->path) : fs::path(".");
  });
  const fs::path p(e.path);
  return core::text::repair_utf8((p.is_absolute() ? p : base / p).string());
}

// Tells whether a start node listens to the entry. The folder and file_update kinds need one of
// the three file keys, so "channel" alone is not enough for them; the other two kinds go straight
// to the id comparison.
bool node_matches(const std::string& kind, const core::json::Json& extra, const std::string& entry_id) {
  static const char* const kAll[] = {"fs_input", "input", "entry", "channel"};
  static const char* const kFileKeys[] = {"fs_input", "input", "entry"};
  const bool object = extra.is_object();
  auto has_any = [&](auto& keys) {
    if (!object) return false;
    for (const char* k : keys)
      if (extra.contains(k)) return true;
    return false;
  };
  if (kind == "start.folder" || kind == "start.file_update") {
    if (!has_any(kFileKeys)) return false;
  } else if (kind != "start.fs_input" && kind != "start.channel") {
    return false;
  }
  std::string id;
  if (object)
    for (const char* k : kAll)
      if (auto it = extra.find(k); it != extra.end()) {
        // The first key present, in the order of kAll, decides. If its value is not a string the
        // search still stops and id stays empty.
        if (it->is_string()) id = it->get<std::string>();
        break;
      }
  return id == entry_id;
}

std::vector<std::pair<std::string, std::string>> select_workflows(app_state::AppState& app, const FsEvent& e) {
  std::string workspace;
  if (auto shared = of(app.services)) {
    std::lock_guard g(shared->mu);
    for (const auto& r : shared->store.entries())
      if (r.id == e.entry_id) {
        workspace = r.workspace;
        break;
      }
  }
  std::vector<std::pair<std::string, std::string>> user, system;
  for (const auto& [ws, published] : workflows::WorkflowStore(app.data_dir()).all_published()) {
    // An empty workspace, from an entry that is gone or names none, leaves all workspaces in the
    // search.
    if (!workspace.empty() && ws != workspace) continue;
    bool listens = false;
    for (const auto& node : published.doc.nodes)
      if (node_matches(node.kind, node.extra, e.entry_id)) {
        listens = true;
        break;
      }
    if (!listens) continue;
    (published.doc.meta.system ? system : user).emplace_back(ws, published.doc.id);
  }
  // System workflows are a fallback: one user workflow that listens is enough to keep them from
  // running.
  return user.empty() ? system : user;
}

void fire_events(app_state::AppState& app, const std::vector<FsEvent>& events) {
  if (auto shared = of(app.services)) {
    // The lock covers just the recording, because select_workflows below takes the same mutex on
    // this thread.
    std::lock_guard g(shared->mu);
    shared->store.record_events(events);
  }
  const workflows::WorkflowEngine engine(app.data_dir());
  for (const auto& e : events) {
    app.bus().emit_global("fs.input", core::json::Json{{"entry", e.entry_id}, {"event", e.kind}, {"path", e.path}});
    for (const auto& [ws, id] : select_workflows(app, e)) {
      core::json::Json payload{{"path", e.path}, {"event", e.kind}, {"input", e.entry_title},
                               {"entry", e.entry_id}, {"entry_title", e.entry_title}};
      (void)engine.run_triggered(app, ws, id, "fs_input", std::move(payload));  // a failed run is not the loop's
    }
  }
}

void run_watch_loop(std::shared_ptr<app_state::AppState> app, core::Clock& clock, std::stop_token stop) {
  FsWatchState state;
  auto shared = of(app->services);
  if (!shared) return;
  // Whole seconds since the epoch, advanced by the loop's own clock from the wall time at
  // its start (so the poll intervals follow the clock the pauses wait on).
  const auto wall_start = std::chrono::system_clock::now().time_since_epoch();
  const auto clock_start = clock.now();
  while (clock.sleep_for(std::chrono::seconds(2), stop)) {
    // tick works on this copy, so the lock is not held while it reads the disk.
    std::vector<FsInputEntry> entries;
    {
      std::lock_guard g(shared->mu);
      entries = shared->store.entries();
    }
    if (entries.empty()) {
      state.clear();
      continue;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                           clock.now() - clock_start))
                          .count();
    auto events = state.tick(entries, [&](const FsInputEntry& e) { return resolve_entry(*app, e); },
                             secs < 0 ? 0 : static_cast<uint64_t>(secs));
    if (!events.empty()) fire_events(*app, events);
  }
}

}  // namespace fs_inputs
