// The tools that act on the run itself rather than on the tool handle: proposing a lesson
// and switching the persona of an AUTO run. The native dispatch reaches them through the
// run's copies of these (see NativeRun).
#pragma once

#include <string>

#include "agent/runner/agent_run.hpp"
#include "core/json.hpp"

namespace agent::runner {

// Reads the lesson tool's arguments and hands them to the run's lessons hook.
std::string learn_lesson(const AgentRunContext& ctx, const core::json::Json& args);

// Lists the selectable agents (no `agent`) or switches the run's AUTO persona to one,
// relabelling the assistant message being written and announcing the switch.
std::string switch_persona(const AgentRunContext& ctx, const core::json::Json& args);

}  // namespace agent::runner
