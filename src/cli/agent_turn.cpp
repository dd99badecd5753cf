#include "cli/agent_turn.hpp"

#include "api/chat/chat.hpp"

namespace cli {

core::Result<StartedTurn> start_agent_turn(api::ApiState& engine, const AgentTurn& turn) {
  api::CliTask task;
  task.prompt = turn.prompt;
  task.model_id = turn.model.model;
  task.provider = turn.model.provider;
  task.mode = turn.mode;
  task.guard = turn.guard_mode;
  task.agent = turn.agent;
  task.api_key = turn.model.api_key;
  task.api_base = turn.model.api_base;
  task.directory = turn.workdir.string();
  auto started = api::start_cli_task(engine, task);
  if (!started.ok()) return core::fail(started.error().message);
  return StartedTurn{started->first, started->second};
}

}  // namespace cli
