// The built-in tools, in one table that both ways a model calls a tool go through: the native
// dispatcher (provider tool calls) and the code host (calls inside a code action). Each row
// reads its tool's arguments by kind, picks the operation and hands it to a `ToolOps` (the
// run's tool handle), on the blocking pool for the operations that do file, process, store
// or index work. A name outside the table answers "Unknown tool: {}".
#pragma once

#include <optional>
#include <string>

#include "agent/dispatch/tool_ops.hpp"
#include "core/json.hpp"

namespace tools { class Tools; }

namespace agent::dispatch {

using core::json::Json;

// What a row needs of its run besides the tool handle.
struct RunFlags {
  bool headless_browser = false;  // the browser has no window a user could take over
};

// Runs `name` with `args` (an object; any other value reads every key as absent) on `ops`.
// Blocks until the tool is done; the tools watch the run's abort flag themselves.
ToolAnswer run_builtin(ToolOps& ops, const std::string& name, const Json& args, const RunFlags& flags = {});
// The same on a run's tool handle, whose answers' parts are stamped with `agent`.
ToolAnswer run_builtin(const tools::Tools& tools, const std::string& name, const Json& args,
                       const RunFlags& flags = {}, const std::string& agent = "main");

// True when the table has a row for the name.
bool is_builtin(const std::string& name);

// "Unknown tool: {}".
std::string unknown_tool(const std::string& name);

}  // namespace agent::dispatch
