// The runners of the timed and file-driven starts of published workflows: the scheduler
// loop (every 5 s it fires the due jobs of data/scheduler.json, each fire on a thread of its
// own with up to four attempts, 2, 4 and 6 s apart) and the file watch (every 3 s it compares
// the size-and-time signatures of the watched files and folders with the previous pass and
// starts a workflow per change). Both wait on an injectable clock and end on the stop token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "workflows/scheduler/refresh.hpp"

namespace app_state { struct AppState; }

namespace workflows::scheduler {

// The loops' clocks: the one their waits run on and the wall clock fire times are read from.
struct LoopClock {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::chrono::seconds kTickInterval{5};
inline constexpr std::chrono::seconds kWatchInterval{3};

// "briefing" for a "start.briefing" node, "interval" for a cron of the form "*/… * * * *",
// else "schedule".
std::string trigger_kind(const std::string& node_kind, const std::string& cron);

// The payload of a fire: "scheduled_time" (the slot), then "node_id".
core::json::Json fire_payload(const std::string& slot, const std::string& node_id);

// The deduplication key of one fire: workspace, workflow, node and slot joined by ":". The
// workspace leads so that equal workflow ids of two workspaces never share a slot.
std::string fire_key(const ScheduledJob& job, const std::string& slot);

// One tick at the wall time `now`: fires every due job (each on a background thread) and
// answers how many it fired.
size_t tick(const std::shared_ptr<app_state::AppState>& app, const LoopClock& clock,
            std::chrono::system_clock::time_point now);
// Waits 5 s, ticks, and again, until `stop`.
void run_loop(std::shared_ptr<app_state::AppState> app, std::stop_token stop, LoopClock clock = {});

// ---- file triggers ----

using Signature = std::map<std::string, uint64_t>;

// A node's `path` against its workspace's folder ("." when the workspace is unknown or has
// no folder); an absolute path unchanged.
std::string resolve(app_state::AppState& app, const std::string& workspace, const std::string& path);
// {path: size + modification second}; empty when the metadata cannot be read.
Signature file_signature(const std::string& path);
// {file name: modification second} of the regular files directly inside the folder.
Signature dir_signature(const std::string& path);

// What the watch remembers between passes: watch key to the previous signature.
using WatchMemory = std::map<std::string, Signature>;
// One pass over every watched node; starts the workflows for the changes it sees (one after
// another, waiting for each) and answers how many it started.
size_t watch_pass(app_state::AppState& app, WatchMemory& memory);
// Waits 3 s, passes, and again, until `stop`.
void run_file_watch(std::shared_ptr<app_state::AppState> app, std::stop_token stop, LoopClock clock = {});

}  // namespace workflows::scheduler
