// Linked worktrees for parallel sub-agents, in git's own worktree layout, with their work
// recorded on refs/agent/worktrees/<id>/branches/<branch>.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent_core/repo.hpp"

namespace agent_core::worktree {

struct CreateWorktreeOutcome {
  std::string id;
  std::string path;
  std::string commit;
};

// Not empty, no "/", no "\", no "..".
bool valid_worktree_id(std::string_view id);

core::Result<CreateWorktreeOutcome> create_worktree(const repo::AgentRepo& r, const std::string& id,
                                                    const std::filesystem::path& dir, const std::string& start_commit);
core::Result<std::string> commit_worktree(const std::filesystem::path& worktree, const std::string& id,
                                          const std::string& branch, const std::string& message);
// The merge of a worktree branch into the agent branch `target`, written as a commit whose
// parent is the branch's head; no reference moves. `dropped`: paths whose conflicting change
// of the worktree branch was settled on the target's side.
struct PreparedMerge {
  git_oid commit;
  git_oid worktree_tip;
  std::vector<std::string> dropped;
};
core::Result<PreparedMerge> prepare_worktree_merge(const repo::AgentRepo& r, const std::string& id,
                                                   const std::string& worktree_branch, const std::string& target,
                                                   const std::string& message);
core::Result<std::string> merge_worktree_branch(const repo::AgentRepo& r, const std::string& id,
                                                const std::string& worktree_branch, const std::string& target,
                                                const std::string& message);
// Removes the worktree's admin folder and its directory; an id create_worktree refuses
// removes nothing.
core::Status remove_worktree(const repo::AgentRepo& r, const std::string& id);
core::Result<repo::AgentRepo> open_worktree_repo(const std::filesystem::path& path);

}  // namespace agent_core::worktree
