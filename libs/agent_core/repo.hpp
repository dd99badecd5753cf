// The repository handle every agent-branch operation takes, and the object-level
// operations the rest of the library builds on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/git.hpp"
#include "core/result.hpp"

namespace agent_core::types {
struct Commit;
}

namespace agent_core::repo {

class AgentRepo {
 public:
  // Opens the repository that holds `path`, searching upward.
  static core::Result<AgentRepo> discover(const std::filesystem::path& path);

  git_repository* raw() const { return repo_.get(); }
  // Work tree folder; for a bare repository, the git folder.
  const std::filesystem::path& root() const { return root_; }
  bool is_bare() const;
  // The git folder (a linked worktree's own administrative folder).
  std::filesystem::path git_dir() const;

  std::string default_branch() const;
  std::optional<std::string> head_commit_id() const;
  std::optional<std::string> current_branch() const;
  core::Result<types::Commit> read_commit(const std::string& id) const;

 private:
  std::shared_ptr<git_repository> repo_;
  std::filesystem::path root_;
};

}  // namespace agent_core::repo

namespace agent_core::ext {

using repo::AgentRepo;

// A three-way tree merge: the merged index (still editable) and every conflicted path.
// Conflicts are settled on our side: a file whose content conflicts keeps our version of
// each conflicting hunk; a conflict between tree changes keeps our entry.
struct MergeOutcome {
  std::shared_ptr<git_index> index;  // null when the merge stopped at its first conflict
  std::vector<std::string> conflicts;
  bool stopped_at_conflict = false;
  bool has_conflicts() const { return stopped_at_conflict || !conflicts.empty(); }
  // Writes the merged tree into the repository.
  core::Result<git_oid> write_tree(const AgentRepo& r) const;
};

core::Result<git_oid> write_blob(const AgentRepo& r, std::string_view bytes);
core::Result<git_oid> write_commit(const AgentRepo& r, const git_oid& tree,
                                   const std::vector<git_oid>& parents, const std::string& message,
                                   const git_signature* author, const git_signature* committer);
core::Result<std::string> commit_message(const AgentRepo& r, const git_oid& commit);
core::Result<std::optional<git_oid>> merge_base(const AgentRepo& r, const git_oid& a,
                                                const git_oid& b);
core::Result<MergeOutcome> merge_trees(const AgentRepo& r, const git_oid& base, const git_oid& ours,
                                       const git_oid& theirs, bool stop_at_first_conflict);
core::Result<git_oid> commit_tree_id(const AgentRepo& r, const git_oid& commit);
git_oid head_tree_id_or_empty(const AgentRepo& r);

}  // namespace agent_core::ext
