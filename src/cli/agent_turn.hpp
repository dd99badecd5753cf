// The terminal front end's way into the chat turn runner: start one agent turn in a new
// session inside this process and get the ids to follow it on the event bus.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "api/state.hpp"
#include "cli/model_config.hpp"
#include "core/result.hpp"

namespace cli {

struct AgentTurn {
  std::string prompt;
  std::string agent;  // as the user gave it ("main" for plan and debug turns)
  std::string mode;   // "build" means the agent's own mode
  std::string guard_mode;
  std::filesystem::path workdir;
  ModelConfig model;
};

struct StartedTurn {
  std::string session_id;
  std::string message_id;
};

// Starts the turn and returns at once, or fails with the turn runner's error text.
core::Result<StartedTurn> start_agent_turn(api::ApiState& engine, const AgentTurn& turn);

// Starts the turn, follows it on the terminal until it ends and waits (with a bound) for
// its background work to store the last state; fails only when the turn cannot start.
core::Result<StartedTurn> follow_agent_turn(api::ApiState& engine, const AgentTurn& turn);

// The content of the turn's assistant message as the session store holds it ("" when the
// message is not there).
std::string stored_answer(api::ApiState& engine, const StartedTurn& turn);

}  // namespace cli
