// The host function of a code action: the one callable the interpreter hands every tool call
// of agent code to. In order: a stopped run refuses the call ("Agent interrupted."), the
// memory tool refuses when the session's memory is off, the call is announced to the
// interface as the running part "running-code-active" (except the quiet tools that show
// their own parts), then the name's function reads its arguments (agent::host::CallArgs)
// and runs the operation through the built-in table (agent::dispatch::run_builtin), a tool
// server (names beginning "mcp_") or answers "Unknown tool: {}". Waits that may be long
// (questions, web, delegation, subagents, workflows, skills, tool servers) end as soon as
// the run is stopped: the code action then fails with "Agent interrupted.".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "agent/runner/types.hpp"
#include "executor/exec.hpp"
#include "guard/guard.hpp"

namespace app_state { struct AppState; }
namespace tools { class Tools; }

namespace agent::host {

// What the host function keeps for one code action (copies; nothing points into the run).
struct HostContext {
  std::shared_ptr<tools::Tools> tools;  // absent: every tool name is unknown
  std::shared_ptr<app_state::AppState> app;
  std::string session_id;
  std::string message_id;
  std::string agent;
  std::string company;
  std::shared_ptr<std::atomic<bool>> interrupt;
  bool enabled_memory = true;
  // The run's provider record and model, for the speech gateway of the speech tools.
  std::string provider_id;
  std::string model_id;
  // The run's persona switch (the argument object → the answer text). Absent: the tool is
  // not available to this run.
  std::function<std::string(const core::json::Json&)> switch_persona;
  // The run's tool servers: (called name, argument object or none) → the result text or the
  // failure. Absent: the run has no tool-server manager.
  std::function<core::Result<std::string>(const std::string&, const std::optional<core::json::Json>&)> mcp_call_tool;
  // The run's plugin tools (the hook of its plugin manager) with the run's guard and policy,
  // the same approval as the native road. Absent: the run has no plugin manager.
  decltype(agent::runner::RunHooks::plugin_call_tool) plugin_call_tool;
  std::shared_ptr<const guard::Guard> guard;
  guard::Policy policy = guard::Policy::Allow;
};

executor::exec::HostToolFn make_host_function(HostContext ctx);

// Puts a media part that a speech or vision call produced into the stored assistant message
// of the call (the first part with the same `id`, both absent counting as equal, is replaced;
// otherwise the part is appended), under the session store's lock, then announces it.
void store_message_part(const HostContext& ctx, const core::json::Json& part);

// The argument object the built-in table runs a call of `name` with, read from the call's
// positional values and keywords by the name's own rules; the operation errors of the
// grouped functions; "Unknown tool: {}" for a name the host does not serve from the table.
// Exposed for tests.
core::Result<core::json::Json> host_call_args(const std::string& name, const std::vector<executor::value::Value>& args,
                                              const executor::exec::KwArgs& kwargs);

// The argument object a tool-server call sends: the keywords when there are any; else a
// single Dict as it is, a single other value under "arguments", several values as "arg1",
// "arg2", ...; nothing without arguments.
std::optional<core::json::Json> mcp_arguments(const std::vector<executor::value::Value>& args,
                                              const executor::exec::KwArgs& kwargs);

}  // namespace agent::host
