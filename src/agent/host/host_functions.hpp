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

// The argument object a call is run with: keywords as written, then the positional values in
// the slots that the tool reads. Exposed for tests.
core::json::Json host_call_args(const std::string& name, const std::vector<executor::value::Value>& args,
                                const executor::exec::KwArgs& kwargs);

}  // namespace agent::host
