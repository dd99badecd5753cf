// The rooms' time-driven triggers: "interval" triggers every so many seconds, "schedule" and
// "briefing" triggers on a five-field cron in the local zone. A pass every ten seconds looks
// at every enabled trigger of every enabled room, decides from config/groups/schedule.json
// which are due, advances that file and fires each due trigger in a task of its own.
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

#include "api/state.hpp"
#include "groups/run/clock.hpp"
#include "groups/types.hpp"

namespace groups::run {

using Schedule = std::map<std::string, types::ScheduledTrigger>;

std::filesystem::path schedule_path(const std::filesystem::path& data_dir);
// Missing or damaged reads as empty (a damaged file is kept aside by the next save).
Schedule load_schedule(const std::filesystem::path& data_dir);
void save_schedule(const std::filesystem::path& data_dir, const Schedule& schedule);

// The period of an "interval" trigger: "every_secs" written as a non-negative integer (at
// least 10), else 3600.
int64_t interval_secs(const core::json::Json& config);

// One pass of the time loop at `now` (nothing while the groups module is off). The firings
// run on the shared pool; `wall` stamps them.
void time_pass(const api::ApiState& st, const EngineClock& clock);

// Waits ten seconds, makes a pass, and again, until `stop`.
void run_time_loop(api::ApiState st, std::stop_token stop, EngineClock clock = {});

}  // namespace groups::run
