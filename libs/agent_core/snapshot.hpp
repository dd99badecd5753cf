// Writing a tree into a folder, the checkout of a tree into the work tree, and the path sets
// that decide which files a checkout may remove.
#pragma once

#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <vector>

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
// Writes a tree's files below `dir` with their modes: executables executable, symbolic links
// as links. Each file is replaced whole (written aside, then renamed), files that already
// hold the content are left alone, and a link found on disk is never written through.
// Refuses unsafe entry names.
core::Status write_tree_to_disk(const repo::AgentRepo& r, const std::filesystem::path& dir, const git_tree* tree);
// A function called after each file a checkout or tree write puts in place (tests use it to
// stop a process in the middle of a checkout). Process-wide; null for none.
using PlacedHook = void (*)(const std::filesystem::path& placed);
void set_placed_hook(PlacedHook hook);

// Makes the work tree show `tree`: tracked files the tree lacks are removed, every file of
// the tree is written, untracked files stay.
core::Status checkout_tree(const repo::AgentRepo& r, const git_oid& tree);

// What a checkout of `target` would overwrite or remove whose content none of the `kept`
// trees holds at that path: work the user would lose. `changed`: paths one of the kept trees
// has (uncommitted edits); `untracked`: paths none of them has.
struct Overwrites {
  std::vector<std::string> changed;
  std::vector<std::string> untracked;
  bool empty() const { return changed.empty() && untracked.empty(); }
};
core::Result<Overwrites> checkout_overwrites(const repo::AgentRepo& r, const git_oid& target,
                                             const std::vector<git_oid>& kept);
// "uncommitted changes would be overwritten: a.txt, b.txt" and/or "untracked files would be
// overwritten: notes.txt", joined by "; " (at most ten names each).
std::string describe(const Overwrites& o);
// The trees whose content counts as committed for the work tree: the tip of the branch it
// shows (the active agent branch, else HEAD's branch, else the default branch) and HEAD's.
std::vector<git_oid> committed_trees(const repo::AgentRepo& r, const std::optional<std::string>& branch = std::nullopt);

}  // namespace agent_core::snapshot
