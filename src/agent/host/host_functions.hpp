// The host function of a code action: the one callable the interpreter hands every tool call
// of agent code to. It refuses calls once the run was stopped, announces the call to the
// interface, reads the call's positional and keyword arguments into the tool's argument
// object and runs the tool on the run's tool handle (see agent::dispatch::run_builtin).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "executor/exec.hpp"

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
};

executor::exec::HostToolFn make_host_function(HostContext ctx);

// The argument object a call of a built-in tool is run with. Positional values fill the
// tool's parameters in the order of the signature the system prompt shows (fs: the operation,
// then that operation's own arguments), keywords fill them by name. Each value is converted
// for the parameter's reader: texts stay texts, counts (offset, limit) become non-negative
// JSON integers, integers accept whole floats, flags take the value's truth, lists stay
// arrays. Too many positional values, an unknown keyword, a parameter given twice and a value
// of the wrong kind are errors naming the tool and the parameter. Exposed for tests.
core::Result<core::json::Json> host_call_args(const std::string& name,
                                              const std::vector<executor::value::Value>& args,
                                              const executor::exec::KwArgs& kwargs);

}  // namespace agent::host
