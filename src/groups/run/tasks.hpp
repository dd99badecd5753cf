// The group engine's own work on the shared pool (rounds, compaction sweeps, trigger firings),
// counted so that a test or the end of the program can wait for it to finish.
#pragma once

#include <chrono>
#include <functional>

namespace groups::run {

// Runs `job` on the shared blocking pool and returns at once; an exception ends only the job.
void spawn_task(std::function<void()> job);

// Waits up to `limit` until no job started by spawn_task runs; true when none is left.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace groups::run
