// Plain records shared by the agent-branch operations, and the commit-message trailer helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/change_id.hpp"

namespace agent_core::types {

struct Commit {
  std::string id;
  std::string tree;
  std::vector<std::string> parents;
  std::string message;  // raw bytes as stored
  std::string author_name;
  std::string author_email;
  std::optional<change_id::ChangeId> change_id;
  int64_t time = 0;  // committer time
  bool conflicted = false;
};

struct HunkHeader {
  uint32_t old_start = 0;
  uint32_t old_lines = 0;
  uint32_t new_start = 0;
  uint32_t new_lines = 0;
  bool operator==(const HunkHeader&) const = default;
  // HunkHeader("-3,1", "+3,2")
  std::string debug() const;
};

struct DiffSpec {
  std::string path;
  std::vector<HunkHeader> hunk_headers;
  std::optional<std::string> previous_path;
};

struct BranchStatus {
  std::string name;
  std::optional<std::string> stacked_on;
};

struct CreateCommitOutcome {
  std::string commit;
  std::vector<std::string> files;
  std::optional<std::string> branch;
};

// Kind of a tree entry, stored as git's canonical mode value.
enum class EntryKind : uint32_t {
  Tree = 0040000,
  Blob = 0100644,
  BlobExecutable = 0100755,
  Link = 0120000,
  Gitlink = 0160000,
};
EntryKind entry_kind(uint32_t raw_mode);

struct EntryState {
  std::string id;  // lowercase hexadecimal
  EntryKind kind = EntryKind::Blob;
  bool operator==(const EntryState&) const = default;
};

enum class ModeChange { ExecutableSet, ExecutableCleared, FileBecameLink, LinkBecameFile, KindChanged };
std::optional<ModeChange> mode_change(EntryKind old_kind, EntryKind new_kind);

enum class TreeStatusKind { Added, Deleted, Modified, Rename };

// One changed path between two trees. `old_state` is unset for Added, `new_state` for Deleted.
struct TreeChange {
  std::string path;
  TreeStatusKind kind = TreeStatusKind::Added;
  std::optional<EntryState> old_state;
  std::optional<EntryState> new_state;
  std::optional<ModeChange> mode;
  std::string old_path;  // Rename only
  // "A", "D", "M" or "R".
  const char* letter() const;
};

std::string worktree_branch_ref(const std::string& worktree_id, const std::string& branch);

// Index of the first line of the message's trailer block, lines split at "\n".
std::optional<size_t> find_trailer_start(const std::vector<std::string_view>& lines);
// Puts "Change-Id: <id>" first into the message's trailer block, or starts a new block.
std::string build_commit_message(std::string_view message, std::string_view change_id);

// Lines split at "\n", each without its "\n" or "\r\n" ending.
std::vector<std::string_view> message_lines(std::string_view message);

}  // namespace agent_core::types
