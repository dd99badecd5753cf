// Starting and stopping the detached headless manager. Both are blocking and run on the
// caller's thread; every pause goes through a core::Clock so tests can run the long
// time-outs (10 s to become ready, 15 s + 10 s to stop) on a manual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace manager_process {

// What a progress line of ensure_manager reports: a step taken (replacing, started, kept)
// or a failure after which the caller runs without a separate manager.
enum class Progress { Status, Failure };

// Receives each progress line, newline included. Nothing here writes to standard output
// itself: the terminal front end keeps standard output for its answers.
using ProgressSink = std::function<void(Progress, const std::string& line)>;

// The port the lock file records, when it records one.
std::optional<uint16_t> locked_port();

// Every line on standard error.
void progress_to_stderr(Progress kind, const std::string& line);
// Status lines on standard output, failures on standard error: for front ends whose
// standard output is the user's console (web mode, desktop application).
void progress_to_console(Progress kind, const std::string& line);

// Makes sure a manager answers on host:port, replacing one of an older build (unless a
// chat turn is running on it) or one bound where this host is not served, and starting a
// detached one (in its own session, output appended to manager.log) when none answers.
// True when one answers at the end; false (after a Failure line) when the caller has to
// run the backend itself.
bool ensure_manager(std::string_view host, uint16_t port, std::string_view surface, const ProgressSink& report,
                    core::Clock& clock);
bool ensure_manager(std::string_view host, uint16_t port, std::string_view surface,
                    const ProgressSink& report = progress_to_stderr);

// How a stop ended. Only Stopped means the port is free: a server that still answers
// there, even one that refuses the request for want of a password, is not "stopped".
enum class StopOutcome { Stopped, StillRunning, PasswordNeeded, OtherServer };

// Asks the manager on the port to shut down, re-asks, and as a last resort sends SIGTERM
// to the process the lock records. Stopped only when nothing answers on the port any more
// and the lock's owner for this port no longer runs; the lock file is then removed (unless
// it belongs to a live manager of another port).
StopOutcome stop_manager_outcome(uint16_t port, core::Clock& clock);
StopOutcome stop_manager_outcome(uint16_t port);
// Whether the stop ended with Stopped.
bool stop_manager(uint16_t port, core::Clock& clock);
bool stop_manager(uint16_t port);

}  // namespace manager_process
