// The built-in tools that agent runs can call today, served from the run's tool handle with
// their arguments as one JSON object. Both ways a model calls a tool go through here: the
// native dispatcher (provider tool calls) and the code host (calls inside a code action).
// A name that no tool serves yet answers "Unknown tool: {}", so a model reads that the tool
// is missing instead of a made-up result; later tool families add their arms here.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace tools { class Tools; }

namespace agent::dispatch {

using core::json::Json;

struct ToolAnswer {
  std::string text;
  // The call could not be made at all (a grouped tool without a known operation); the text
  // then names the problem without the "Error: " prefix.
  bool refused = false;
};

// Runs `name` with `args` (an object; any other value reads every key as absent) on `tools`.
// Blocks until the tool is done; the tools watch the run's abort flag themselves.
ToolAnswer run_builtin(const tools::Tools& tools, const std::string& name, const Json& args);

// True when run_builtin has an arm for the name.
bool is_builtin(const std::string& name);

// "Unknown tool: {}".
std::string unknown_tool(const std::string& name);

}  // namespace agent::dispatch
