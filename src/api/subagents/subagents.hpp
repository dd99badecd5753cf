// The subagent proposals endpoints (list, accept, reject) and the subagent runner that an
// agent run's subagent tools call. Both reach the same services of the subagent area; this
// file also supplies those services with what they need from the HTTP layer (the agent turn,
// the abort flags and the question service).
#pragma once

#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "subagent/subagent.hpp"
#include "tools/tools.hpp"

namespace api::subagents {

// The subagent services' view of the HTTP state: turns run by the chat turn runner with the
// state's guard scoped to the worktree, aborts through the state's abort flags.
subagent::Host host_for(const ApiState& st);

// The callback of an agent run's subagent tools: "list", "spawn", "accept", "reject".
tools::SubagentRunner subagent_runner(const ApiState& st);

// Cancels the running subagents whose parent is `session_id`; the number cancelled.
size_t cancel_running_for_session(const ApiState& st, const std::string& session_id);

Response list_subagent_proposals(const ApiState& st, Request& req);
Response accept_subagent_proposal(const ApiState& st, Request& req);
Response reject_subagent_proposal(const ApiState& st, Request& req);

}  // namespace api::subagents
