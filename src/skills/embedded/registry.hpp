// The built-in endpoint servers of skills: the names of a skill's endpoints and the
// process-wide registry of running servers (skill name to port and serving task).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace skills::types { struct Skill; }

namespace skills::embedded {

// The stems of the .js files in server/endpoints, sorted; empty when the folder is missing.
std::vector<std::string> endpoint_names(const types::Skill& skill);

// One registered server: its port, whether its serving task still runs, and how to stop it.
struct RunningServer {
  uint16_t port = 0;
  std::function<bool()> alive;
  std::function<void()> abort;
};
using Registry = std::map<std::string, RunningServer>;

// "http://127.0.0.1:<port>" of the skill's registered server while its task runs.
std::optional<std::string> running_url(const std::string& name);
// Removes the skill's entry and aborts its task; nothing without an entry.
void stop(const std::string& name);
// Runs `op` on the registry under its lock.
void with_registry(const std::function<void(Registry&)>& op);

// What starting a skill's built-in server answers while this build has no built-in
// endpoint server.
inline constexpr const char* kBuiltinUnavailable = "Built-in skill servers are not available in this build.";

// Starts the skill's built-in server and answers its base URL.
core::Result<std::string> start(const types::Skill& skill);

}  // namespace skills::embedded
