// Agent commits: signatures, reading a commit, references, naming a commit, committing
// onto an agent branch with a change identity, and the tree of a conflicted commit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::commit {

struct CommitHeaders {
  bool conflicted = false;
  std::optional<change_id::ChangeId> change_id;
};

// The name new commits carry when git has no identity configured.
inline constexpr const char* kFallbackName = "Virev Ude";
inline constexpr const char* kFallbackEmail = "agent@localhost.invalid";

core::Result<std::pair<git::Signature, git::Signature>> signatures(const repo::AgentRepo& r);
core::Result<types::Commit> read_commit(const repo::AgentRepo& r, const std::string& id);
core::Status set_reference(const repo::AgentRepo& r, const std::string& name, const git_oid& id);
core::Status delete_reference(const repo::AgentRepo& r, const std::string& name);
core::Result<std::string> resolve_commit_id(const repo::AgentRepo& r, const std::string& text);
core::Result<std::string> create_commit_on_branch(const repo::AgentRepo& r, const std::string& branch,
                                                  const git_oid& tree, const std::string& message);
// The commit create_commit_on_branch makes, written without moving the branch.
core::Result<git_oid> write_commit_for_branch(const repo::AgentRepo& r, const std::string& branch,
                                              const git_oid& tree, const std::string& message);
core::Result<std::string> create_commit_with_headers(const repo::AgentRepo& r, const git_oid& tree,
                                                     const std::vector<git_oid>& parents,
                                                     const std::string& message,
                                                     const CommitHeaders& headers);
// The root tree of a conflicted commit (no commit is written).
core::Result<git_oid> write_conflicted_commit(const repo::AgentRepo& r, const git_oid& auto_resolution,
                                              const git_oid& ours, const git_oid& theirs,
                                              const git_oid& base,
                                              const std::vector<std::string>& conflicted_paths);

// The direct target of a reference, none when it is missing, symbolic or invalid.
std::optional<git_oid> direct_target(const repo::AgentRepo& r, const std::string& name);

}  // namespace agent_core::commit
