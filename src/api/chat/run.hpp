// The turn runner's internal seams: the call that runs the agent, the persona lookup, the
// follow-ups after a run and the error completion of a reply message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/runner/types.hpp"
#include "api/state.hpp"

namespace agent::runner { class AgentRun; }

namespace api {

// What a run ended with: the final answer, or the error that ended it.
struct RunResult {
  std::optional<std::string> answer;
  bool blank_answer = false;  // the model's answer was blank; `answer` is the notice shown
  agent::RunError error;
};

// Runs the agent's step loop over the task text and its images.
RunResult execute_agent_run(agent::runner::AgentRun& run, const std::string& task,
                            const std::vector<std::string>& images);

// The opening of a run's system prompt for an agent in a mode: the agent's persona text and
// the mode's guidance ("" for a build run on an agent without a persona).
std::string effective_persona(const app_state::AppState& app, const std::string& agent, const std::string& mode);
// Whether a name selects a listed agent (built-in or persona file).
bool known_agent(const app_state::AppState& app, const std::string& name);

// The wisdom retrospective and memory extraction after a run, on background threads.
void start_follow_ups(const ApiState& st, const std::string& session_id, const std::string& agent, size_t steps,
                      const std::string& working_dir);

// Completes the reply message of a failed run: an interruption part (once), or an error
// part added to the parts already stored, with "Error: ..." as its content; then the
// "message.part", "message.updated" and "message.completed" events.
void complete_with_error(app_state::AppState& app, const std::string& sid, const std::string& mid,
                         const std::string& agent, const agent::RunError& err);

}  // namespace api
