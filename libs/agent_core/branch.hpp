// Agent branches under refs/agent/branches, their stack records and the active branch.
#pragma once

#include <optional>
#include <string>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::branch {

// Declares how agent branches are made, how the active one is read and set, and how a name leads
// to the branch below it or to its head; absent answers come back as empty optionals, apart from
// errors.
core::Result<types::BranchStatus> create_branch(const repo::AgentRepo& r, const std::string& name,
                                                const std::optional<std::string>& base);
std::optional<std::string> active_branch(const repo::AgentRepo& r);
core::Status set_active_branch(const repo::AgentRepo& r, const std::string& name);
core::Result<std::optional<std::string>> stacked_on(const repo::AgentRepo& r, const std::string& name);
std::optional<std::string> resolve_branch_head(const repo::AgentRepo& r, const std::string& name);

}  // namespace agent_core::branch
