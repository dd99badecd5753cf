// Readers of the step memory that let a run notice it repeats itself and describe what it
// did: step signatures with a sliding-window tracker, the history transcript used for
// compaction, the digest of recent steps for the controller, and the interrupt watcher.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/memory_step.hpp"
#include "core/clock.hpp"

namespace agent {

// White space removed, then at most 160 characters.
std::string normalize_sig(std::string_view text);

// Blocks until the run's interrupt flag is set (true), checking every 100 ms on `clock`,
// or until `stop` is requested (false). Work that must end on interruption races this.
bool interrupt_fired(const std::shared_ptr<std::atomic<bool>>& flag, core::Clock& clock,
                     std::stop_token stop = {});

}  // namespace agent

namespace agent::loop_control {

class LoopTracker {
 public:
  // Records a signature; returns how often it occurs in the window (the new one included).
  size_t record(const std::string& signature, size_t window_size);

  std::deque<std::string> window;
  std::optional<std::string> nudged;  // the signature the run was already warned about
};

std::optional<std::string> step_signature(const MemoryStep& step);
std::string format_history_text(const std::vector<MemoryStep>& steps);
std::string recent_steps_summary(const std::vector<MemoryStep>& steps, size_t count);

}  // namespace agent::loop_control

