// One call of a skill's built-in endpoint: server/endpoints/<name>.js (with the shared
// server/lib.js in front) wrapped in a fixed async template, run in a fresh engine runtime
// and context carrying the host object `tv`, its promise awaited for the JSON text it
// yields.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "skills/embedded/context.hpp"
#include "skills/types.hpp"

namespace skills::embedded {

// Each endpoint runtime may use this much memory; running out ends the call as a failed one.
inline constexpr size_t kEndpointMemoryLimit = 256u << 20;
// How long an endpoint's script may keep the engine busy; time it spends waiting for host
// calls (tv.http and the like) does not count.
inline constexpr std::chrono::milliseconds kEndpointRunLimit{30000};

// The bounds of one call: past `run` of running time it ends with "endpoint timed out after
// N s"; a stop requested on `stop` (the run that made the call was aborted) ends it with
// "endpoint stopped", as does stop_running_calls.
struct CallLimits {
  std::chrono::milliseconds run = kEndpointRunLimit;
  std::stop_token stop;
};

// Runs the endpoint on the calling thread, which blocks until the script's promise settles.
core::Result<core::json::Json> call_endpoint(const types::Skill& skill, const std::string& name,
                                             const core::json::Json& args,
                                             const core::json::Json& session, const EndpointCtx& ctx,
                                             const CallLimits& limits = {});
// The same call on the blocking pool; the caller waits for it.
core::Result<core::json::Json> call_endpoint_blocking(const types::Skill& skill, const std::string& name,
                                                      const core::json::Json& args,
                                                      const core::json::Json& session,
                                                      const EndpointCtx& ctx, const CallLimits& limits = {});
// Ends every endpoint call now running, each with "endpoint stopped" (the process is
// stopping). Calls that start later run as usual.
void stop_running_calls();
// A file inside the skill folder of at most 65,536 bytes of UTF-8, or none.
std::optional<std::string> read_endpoint(const types::Skill& skill, const std::string& rel);
std::string wrap_endpoint(std::string_view endpoint, const std::optional<std::string>& lib,
                          std::string_view args_json, std::string_view session_json);

}  // namespace skills::embedded
