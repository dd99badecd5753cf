// The clocks of the group engine's two loops: the injectable clock their waits run on and
// the wall clock that schedule times are read from. Tests move both with one manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace groups::run {

struct EngineClock {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The RFC 3339 UTC text of a wall-clock instant (as stores::now_iso writes it).
std::string iso_of(std::chrono::system_clock::time_point t);

}  // namespace groups::run
