// The group engine's start at a manager's start-up: the time loop and the folder watch, each
// on a thread of its own until the program ends, started only when the groups module is on.
#pragma once

#include "api/state.hpp"
#include "groups/run/clock.hpp"

namespace groups::run {

// True when the loops were started (the module's switch was on).
bool start_engine(const api::ApiState& st, EngineClock clock = {});

}  // namespace groups::run
