// Stacked agent branches: re-applying commits onto new parents, moving a branch onto its
// base's head, and moving every direct dependent after a commit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::rebase {

struct CherryPickOutcome {
  enum class Kind { Picked, Conflicted, Unchanged } kind;
  git_oid id;
};

struct StackOutcome {
  std::string branch;
  std::string new_head;
  std::vector<std::pair<std::string, std::string>> rewritten;
};

struct DependentRebase {
  std::string branch;
  std::string old_head;
  std::string new_head;
};

core::Result<std::vector<DependentRebase>> rebase_dependents(const repo::AgentRepo& r, const std::string& branch);
core::Result<StackOutcome> stack_branch(const repo::AgentRepo& r, const std::string& branch, const std::string& base);
core::Result<CherryPickOutcome> cherry_pick(const repo::AgentRepo& r, const git_oid& commit,
                                            const std::vector<git_oid>& new_parents);
// The trees of the commits merged; every later commit is merged against the first one's
// merge base with it. None for an empty list.
core::Result<std::optional<git_oid>> merged_tree_from_commits(const repo::AgentRepo& r,
                                                              const std::vector<git_oid>& commits);
core::Result<git_oid> commit_from_unconflicted_tree(const repo::AgentRepo& r, const std::vector<git_oid>& parents,
                                                    const types::Commit& commit, const git_oid& tree);

}  // namespace agent_core::rebase
