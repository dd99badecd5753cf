// The poll loop of the watched inputs: every 2 s it compares each due record's folder (or
// file) with its last signature, records the changes on the records, announces each as
// "fs.input" and runs the published workflows that listen to that record (trigger
// "fs_input"), the user's own in preference to the system's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/dir_signature.hpp"
#include "core/json.hpp"
#include "fs_inputs/store.hpp"

namespace app_state { struct AppState; }

namespace fs_inputs {

using Signature = core::DirSignature;  // file name -> modification time (whole seconds)

Signature dir_signature(const std::string& folder);
Signature file_signature(const std::string& path);
FsEvent mk(const FsInputEntry& e, const std::string& kind, const std::string& name);

// What the loop remembers between passes (memory only).
struct FsWatchState {
  std::map<std::string, Signature> signatures;
  std::map<std::string, uint64_t> last_checked;

  // One pass over the records at `now` (Unix seconds): the changes found, in order. A record's
  // first poll only takes its signature.
  std::vector<FsEvent> tick(const std::vector<FsInputEntry>& entries,
                            const std::function<std::string(const FsInputEntry&)>& resolve, uint64_t now);
  void clear();
};

// The path to poll: the record's path, or the record's workspace folder (else ".") joined with it.
std::string resolve_entry(app_state::AppState& app, const FsInputEntry& e);

// Does the node (kind and `extra`) of a published workflow listen to this record?
bool node_matches(const std::string& kind, const core::json::Json& extra, const std::string& entry_id);

// The workflows to run for one event, as (workspace, workflow id): the user's own that
// listen to the record, else the system ones.
std::vector<std::pair<std::string, std::string>> select_workflows(app_state::AppState& app, const FsEvent& e);

// Records, announces and dispatches the events of one pass (each workflow run awaited).
void fire_events(app_state::AppState& app, const std::vector<FsEvent>& events);

// The loop itself: a pass every 2 s on `clock` until `stop` is requested.
void run_watch_loop(std::shared_ptr<app_state::AppState> app, core::Clock& clock, std::stop_token stop);

}  // namespace fs_inputs
