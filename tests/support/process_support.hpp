// Helpers for tests that start real processes and servers: a free loopback port, a
// manual clock that keeps moving while code waits on it, and a reaper that kills, at the
// end of a test, every process it was told about and every process whose environment
// holds a marker (for detached processes the test never got a handle to).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/clock.hpp"

namespace testing_support {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_port();

// A ManualClock advanced by `step` whenever some wait is blocked on it, so code with
// 10-second time-outs runs through them at once.
class ClockPump {
 public:
  explicit ClockPump(std::chrono::milliseconds step = std::chrono::milliseconds(100));
  ~ClockPump();
  core::ManualClock& clock() { return *clock_; }
  // Simulated time that has passed.
  std::chrono::milliseconds elapsed() const;

 private:
  std::shared_ptr<core::ManualClock> clock_;
  core::Clock::time_point start_;
  std::jthread pump_;
};

// Kills (SIGKILL) what it knows of when it goes, even when the test failed halfway.
class Reaper {
 public:
  Reaper() = default;
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void add_pid(pid_t pid);
  // Every process of ours whose environment contains `entry` (e.g. "TOLVANE_DATA_DIR=/tmp/x").
  void add_env_marker(std::string entry);
  void kill_all();

 private:
  std::set<pid_t> pids_;
  std::set<std::string> markers_;
};

// Pids of this user's processes whose environment holds `entry` exactly.
std::set<pid_t> pids_with_env(const std::string& entry);

// True while `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

// What the shell command `cmd` writes to its standard output (run through popen, so the test
// writes the quoting); empty when it cannot start.
std::string command_output(const std::string& cmd);

}  // namespace testing_support
