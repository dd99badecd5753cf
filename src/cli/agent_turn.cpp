#include "cli/agent_turn.hpp"

namespace cli {

// The chat turn runner's terminal entry is not part of this build; until it is, every agent
// turn fails with this text (the caller prints it and exits with 2). No session is created.
core::Result<StartedTurn> start_agent_turn(api::ApiState&, const AgentTurn&) { return core::fail(kNoTurnRunner); }

}  // namespace cli
