// The scheduler's jobs: one per timed start node ("start.schedule", "start.briefing",
// "start.interval") of every published, enabled workflow, kept in data/scheduler.json under
// the job key "<workspace>:<workflow>:<node>". `refresh` rebuilds them from the published
// workflows while keeping what each job remembers (its last fire and next fire); the loop
// (workflows/engine/runtime/scheduler_loop.hpp) fires the due ones. Every read-change-write
// of the file, by refresh, the loop or a fire task, runs under `file_lock()`.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace workflows::scheduler {

struct ScheduledJob {
  std::string key;
  std::string workspace;
  std::string workflow;
  std::string node_id;
  std::string cron;
  std::string timezone;  // copied from the workflow; fire times use the machine's zone
  std::string next_run;
  std::optional<std::string> last_run;  // the slot last fired
  std::string overlap;
  bool catch_up = false;
  bool enabled = false;
  bool running = false;

  static core::Result<ScheduledJob> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
};

using Jobs = std::map<std::string, ScheduledJob>;

// The one process-wide lock around every whole read-change-write of scheduler.json.
std::mutex& file_lock();

std::filesystem::path jobs_path(const std::filesystem::path& data_dir);
// Missing, unreadable or not a map of jobs: empty.
Jobs load(const std::filesystem::path& data_dir);
// Pretty-printed through the atomic write; failures are dropped.
void save(const std::filesystem::path& data_dir, const Jobs& jobs);

// The cron text refresh derives for a timed start node; empty for other kinds and for a
// schedule node without a text `cron`.
std::string cron_for_node(const std::string& kind, const core::json::Json* cron, const core::json::Json* every_secs);

// Rebuilds the jobs from the published workflows and saves them; never fails.
void refresh(const std::filesystem::path& data_dir);
// The same with the instant `now` given.
void refresh_at(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now);

// RFC 3339 text of an instant, as stores::now_iso writes it.
std::string iso_of(std::chrono::system_clock::time_point t);

}  // namespace workflows::scheduler
