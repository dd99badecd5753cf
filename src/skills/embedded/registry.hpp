// The built-in endpoint servers of skills: the names of a skill's endpoints and the
// process-wide registry of running servers (skill name to port and serving task).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <stop_token>

#include "core/json.hpp"
#include "core/result.hpp"
#include "skills/types.hpp"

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

// Starts the skill's built-in server on 127.0.0.1 (the recorded port, else a free one), waits
// until it answers its health route and answers its base URL "http://127.0.0.1:<port>".
// A running server of the skill is reused.
core::Result<std::string> start(const types::Skill& skill);
// Stops every registered server (the process is stopping).
void stop_all();

// The fixed state of one server's handlers: the skill as it was at start and the endpoint
// names found then (only these can be called).
struct SrvState {
  types::Skill skill;
  std::vector<std::string> endpoints;
};
// The health answer: ok, skill, builtin, endpoints.
core::json::Json health(const SrvState& st);
// Runs one endpoint for the call route; always a JSON answer (the failure as ok false, error).
core::json::Json call(const SrvState& st, const std::string& name, const core::json::Json& body,
                      std::stop_token stop = {});

// The probing window of a start, and the largest call body.
inline constexpr std::chrono::seconds kHealthWindow{5};
inline constexpr size_t kCallBodyLimit = size_t{16} << 20;

}  // namespace skills::embedded
