// The working state of one login attempt of the login driver, shared by its stages.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace secretary::drive {

// One login attempt's working state.
struct LoginRun {
  std::string goal;
  std::string memory_text;
  std::vector<std::string> history;
  size_t snapshot_budget = 24000;
  size_t steps_taken = 0;
  std::deque<std::string> recent_action_keys;  // at most 8
  std::optional<std::string> last_page_hash;
  unsigned unchanged_steps = 0;
  unsigned ready_steps = 0;
  std::optional<std::string> code_step_started;                  // RFC 3339, first sight of a code page
  std::optional<core::Clock::time_point> code_step_seen;         // the same moment on the flow's clock
  std::vector<std::string> used_phone_codes;
  std::optional<std::string> pending_phone_texts;
};

}  // namespace secretary::drive
