// The working tree as a git tree, commits of it onto agent branches, and the workspace
// reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/stat_cache.hpp"
#include "agent_core/types.hpp"

namespace agent_core::workspace {

struct SwitchOutcome {
  std::string branch;
  std::optional<std::string> previous;
};

// One non-ignored file of the work tree as a tree entry: 100644, 100755 (owner may execute)
// or 120000 (a symbolic link, its target as the blob).
struct ScannedFile {
  std::string rel;
  git_oid id;
  uint32_t mode;
};
struct WorktreeScan {
  git_oid tree;
  std::vector<ScannedFile> files;  // walk order
};

// One walk of the work tree: every non-ignored file hashed (unchanged files known by their
// stat data are not read), written as blobs, and the tree of them written.
core::Result<WorktreeScan> scan_worktree(const repo::AgentRepo& r);
core::Result<git_oid> build_worktree_tree(const repo::AgentRepo& r);

// What one path of the work tree holds, as it would enter a tree (no blob is written).
struct DiskEntry {
  enum class Kind { Absent, File, Other } kind = Kind::Absent;  // Other: a folder, FIFO, ...
  git_oid id{};
  uint32_t mode = 0;
};
DiskEntry disk_entry(const repo::AgentRepo& r, stat_cache::StatCache& cache, const std::string& rel);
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
