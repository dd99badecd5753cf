// The workspace merge commit of all lines of agent work, and the history helpers it needs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"

namespace agent_core::merge {

struct Stack {
  std::optional<std::string> name;
  git_oid tip;
};
using ConflictingStack = Stack;

struct Outcome {
  std::vector<Stack> stacks;
  std::vector<ConflictingStack> conflicting;
  git_oid commit;
  // Paths whose conflicting change of a stack was settled on the target's side, in order.
  std::vector<std::string> conflict_paths;
};

core::Result<Outcome> create_workspace_commit(const repo::AgentRepo& r, const git_oid& target,
                                              const std::vector<Stack>& stacks);
core::Result<git_oid> lowest_merge_base_tree(const repo::AgentRepo& r, const std::vector<git_oid>& commits);
core::Result<std::optional<git_oid>> find_merge_base(const repo::AgentRepo& r, const git_oid& a,
                                                     const git_oid& b);
core::Result<std::vector<git_oid>> commit_parents(const repo::AgentRepo& r, const git_oid& id);
core::Result<std::vector<git_oid>> commit_parents_public(const repo::AgentRepo& r, const git_oid& id);
core::Result<std::vector<std::pair<std::string, git_oid>>> list_agent_branches(const repo::AgentRepo& r);

}  // namespace agent_core::merge
