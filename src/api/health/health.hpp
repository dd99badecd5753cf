// GET /api/health tells a probe who serves the port; POST /api/shutdown ends a process in
// the manager role (after stopping its registered services: skill servers, plugins, ...).
#pragma once

#include <chrono>
#include <functional>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api {

// {"status": "ok", "role": role}.
Response health(const ApiState& st);

// Refuses unless the role is exactly "manager"; otherwise stops the registered services
// (newest first), answers {"ok": true, "role": "manager"} and leaves a task that ends the process.
Response shutdown(const ApiState& st);

// What the shutdown task does after the answer has left; tests replace the final exit.
struct ShutdownHooks {
  std::chrono::milliseconds pause{250};
  std::function<void()> close_browsers;  // the Zaderurud's browsers, 10 s at most
  std::function<void()> remove_lock;     // manager.lock in the data directory
  std::function<void(int)> exit_process;
};
ShutdownHooks& shutdown_hooks();

}  // namespace api
