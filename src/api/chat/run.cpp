// The seams between the turn runner and the subsystems around it.
#include "api/chat/run.hpp"

#include "agent/runner/agent_run.hpp"
#include "agent/runner/run_loop.hpp"
#include "agents/agents.hpp"
#include "app_state/app_state.hpp"
#include "wisdom/retro.hpp"
#include "memory_extract/extractor.hpp"

namespace api {

RunResult execute_agent_run(agent::runner::AgentRun& run, const std::string& task,
                            const std::vector<std::string>& images) {
  agent::runner::RunResult ran = agent::runner::run_agent(run, task, images);
  RunResult r;
  if (ran.answer) {
    r.answer = ran.answer->text;
    r.blank_answer = ran.answer->blank;
  }
  else r.error = ran.error.value_or(agent::RunError::plain("the run ended without an answer"));
  return r;
}

std::string effective_persona(const app_state::AppState& app, const std::string& agent, const std::string& mode) {
  return ::agents::effective_persona(app.data_dir(), agent, mode);
}

bool known_agent(const app_state::AppState& app, const std::string& name) {
  return ::agents::get(app.data_dir(), name).has_value();
}

void start_follow_ups(const ApiState& st, const std::string& session_id, const std::string& agent, size_t steps,
                      const std::string& working_dir) {
  // The retrospective decides at once and runs in the wisdom service's own task; memory
  // extraction runs once enough new messages wait, as a background task of the extractor.
  ::wisdom::retro::maybe_run(st.app, session_id, agent, steps);
  if (auto ex = memory_extract::find(*st.app))
    ex->maybe_extract_run_end(session_id, working_dir.empty() ? std::nullopt : std::optional(working_dir));
}

}  // namespace api
