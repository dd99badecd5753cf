// The seams between the turn runner and the subsystems around it.
#include "api/chat/run.hpp"

#include "agent/runner/agent_run.hpp"
#include "agent/runner/run_loop.hpp"
#include "agents/agents.hpp"
#include "app_state/app_state.hpp"

namespace api {

RunResult execute_agent_run(agent::runner::AgentRun& run, const std::string& task,
                            const std::vector<std::string>& images) {
  agent::runner::RunResult ran = agent::runner::run_agent(run, task, images);
  RunResult r;
  if (ran.answer) r.answer = ran.answer->text;
  else r.error = ran.error.value_or(agent::RunError::plain("the run ended without an answer"));
  return r;
}

std::string effective_persona(const app_state::AppState& app, const std::string& agent, const std::string& mode) {
  return ::agents::effective_persona(app.data_dir(), agent, mode);
}

bool known_agent(const app_state::AppState& app, const std::string& name) {
  return ::agents::get(app.data_dir(), name).has_value();
}

void start_follow_ups(const ApiState&, const std::string&, const std::string&, size_t, const std::string&) {
  // The wisdom retrospective and long-term memory extraction belong to the memory and
  // wisdom subsystems, which this build does not have: there is nothing to start.
}

}  // namespace api
