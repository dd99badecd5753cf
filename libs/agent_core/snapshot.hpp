// Writing a tree into a folder, the checkout of a tree into the work tree, and the path sets
// that decide which files a checkout may remove.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "agent_core/repo.hpp"

namespace agent_core::snapshot {

using PathSet = std::set<std::string>;

// Whether a tree entry name may be written into a work tree: not empty, ".", "..", ".git"
// in any case, and holding no "/". Other names would write outside the tree or into .git.
bool is_safe_entry_name(std::string_view name);

// File paths of a tree (entries under unsafe names are left out).
core::Result<PathSet> flat_tree_paths(const repo::AgentRepo& r, const git_oid& tree);
// File paths of every agent branch tip, every refs/heads tip and HEAD; unreadable sources add nothing.
PathSet all_tracked_paths(const repo::AgentRepo& r);
// Writes a tree's files below `dir`: contents only, symbolic links as plain files, no modes.
// Never writes through a symbolic link found on disk; refuses unsafe entry names.
core::Status write_tree_to_disk(const repo::AgentRepo& r, const std::filesystem::path& dir, const git_tree* tree);
// Makes the work tree show `tree`: tracked files the tree lacks are removed, every file of
// the tree is written, untracked files stay.
core::Status checkout_tree(const repo::AgentRepo& r, const git_oid& tree);

}  // namespace agent_core::snapshot
