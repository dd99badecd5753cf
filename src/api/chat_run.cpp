// The seams between the turn runner and the subsystems around it.
#include "api/chat_run.hpp"

#include "agent/runner/agent_run.hpp"

namespace api {

RunResult execute_agent_run(agent::runner::AgentRun&, const std::string&, const std::vector<std::string>&) {
  // The step loop is its own subsystem; a build without it cannot run a turn, and says so
  // in the reply message instead of pretending to answer.
  RunResult r;
  r.error = agent::RunError::plain("the agent run loop is not part of this build");
  return r;
}

std::string effective_persona(const std::string&, const std::string&) {
  // Persona prompts come from the agents subsystem; without it a run has no extra persona
  // text and the system prompt's own instructions apply.
  return "";
}

void start_follow_ups(const ApiState&, const std::string&, const std::string&, size_t, const std::string&) {
  // The wisdom retrospective and long-term memory extraction belong to the memory and
  // wisdom subsystems, which this build does not have: there is nothing to start.
}

}  // namespace api
