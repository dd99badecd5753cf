#include "cli/agent_turn.hpp"

#include <chrono>

#include "api/chat/chat.hpp"
#include "app_state/app_state.hpp"
#include "cli/render_session.hpp"
#include "cli/writer.hpp"

namespace cli {

namespace {

// How long an ended turn may take to store its last state before the caller goes on anyway.
constexpr std::chrono::seconds kTurnSettleLimit{60};

}  // namespace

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

core::Result<StartedTurn> follow_agent_turn(api::ApiState& engine, const AgentTurn& turn) {
  auto started = start_agent_turn(engine, turn);
  if (!started.ok()) return started;
  cmd::render_session(engine, started->session_id, started->message_id);
  // The rendering may end with the reply's completion, before the turn has marked its
  // session idle and stored the message; the turn runs as this process's background work,
  // so waiting for that to drain lets it finish before anything reads or exits.
  if (!api::wait_background_idle(kTurnSettleLimit))
    err("tolvane: the turn's background work did not finish in time; the session may still show it running.\n");
  return started;
}

std::string stored_answer(api::ApiState& engine, const StartedTurn& turn) {
  auto message =
      engine.app->sessions.with([&](auto& store) { return store.get_message(turn.session_id, turn.message_id); });
  return message ? message->content : std::string();
}

}  // namespace cli
