// The working tree as a git tree, commits of it onto agent branches, and the workspace
// reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::workspace {

struct SwitchOutcome {
  std::string branch;
  std::optional<std::string> previous;
};

core::Result<git_oid> build_worktree_tree(const repo::AgentRepo& r);
core::Result<std::vector<std::string>> list_worktree_files(const repo::AgentRepo& r);
core::Result<types::CreateCommitOutcome> commit_worktree_to_branch(const repo::AgentRepo& r,
                                                                   const std::string& branch,
                                                                   const std::string& message,
                                                                   const std::vector<types::DiffSpec>& selection);
core::Status checkout_workspace(const repo::AgentRepo& r);
core::Status advance_workspace(const repo::AgentRepo& r, const git_oid& commit);
core::Result<SwitchOutcome> switch_branch(const repo::AgentRepo& r, const std::string& name);
core::Status checkout_tree(const repo::AgentRepo& r, const git_oid& tree);

}  // namespace agent_core::workspace
