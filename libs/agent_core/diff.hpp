// Tree comparisons, blob reads, unified diffs of two buffers and the commit log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"
#include "agent_core/types.hpp"

namespace agent_core::diff {

// Every non-tree entry of a tree and its subtrees: full path -> (id, raw mode), byte order.
using FlatTree = std::map<std::string, std::pair<git_oid, uint32_t>>;

core::Result<FlatTree> flat_tree(const repo::AgentRepo& r, const git_oid& tree);
// Changed paths from `old_tree` to `new_tree`, sorted by path bytes. Subtrees with equal ids
// are not entered.
core::Result<std::vector<types::TreeChange>> changes_between_trees(const repo::AgentRepo& r,
                                                                   const git_oid& old_tree,
                                                                   const git_oid& new_tree);
core::Result<std::string> read_blob_bytes(const repo::AgentRepo& r, const git_oid& id);
core::Result<std::string> read_blob_from_tree(const repo::AgentRepo& r, const git_oid& tree,
                                              const std::string& path);
// The file's bytes in that commit; empty when the path cannot be read there.
core::Result<std::string> file_content_at_commit(const repo::AgentRepo& r, const std::string& revision,
                                                 const std::string& path);
// A unified diff with `context` lines around each change; empty when nothing changed.
core::Result<std::string> unified_diff_between_buffers(std::string_view old_bytes, std::string_view new_bytes,
                                                       const std::string& old_path,
                                                       const std::string& new_path, uint32_t context);

struct CommitLogEntry {
  std::string id;
  std::string short_id;
  std::string summary;
  int64_t time = 0;
};

// The commits the log shows (agent branches, HEAD, local branches), optionally only those
// whose first-parent change touches `path` exactly.
core::Result<std::vector<CommitLogEntry>> list_commits(const repo::AgentRepo& r,
                                                       const std::optional<std::string>& path, size_t limit);

}  // namespace agent_core::diff
