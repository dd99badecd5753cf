// Git operations for the file view and the agent's git tool: opening the repository of a
// path, checkpoint commits of a folder, and working-tree status as ordered JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent_core/ignore.hpp"
#include "agent_core/repo.hpp"
#include "core/json.hpp"

namespace git_internal {

// The ignore filter the status walk fills; same rules as the agent-branch filter.
using IgnoreFilter = agent_core::ignore::IgnoreFilter;

// The repository holding `path` (its parent when it is not a folder).
std::optional<agent_core::repo::AgentRepo> open_repo_at(const std::filesystem::path& path);
// A repository in a direct sub-folder of `path` (the first in path order).
std::optional<agent_core::repo::AgentRepo> open_nested_repo_at(const std::filesystem::path& path);
// `open_repo_at`, else `open_nested_repo_at`.
std::optional<agent_core::repo::AgentRepo> open_repo_or_nested(const std::filesystem::path& path);

// `path` relative to the work tree of `r` ("/" between components, "" for the root itself),
// with the symbolic links of its existing folders resolved on both sides, so a path that
// reaches the repository through a linked folder still names its file. None when the path
// lies outside the work tree. A final component that is a link is kept as it is.
std::optional<std::string> relative_to_root(const agent_core::repo::AgentRepo& r, const std::filesystem::path& path);

// Results whose failure is a plain text.
template <class T>
using TextResult = core::Result<T>;

core::Result<agent_core::repo::AgentRepo> ensure_repo(const std::filesystem::path& folder);
// Commits every change of the folder's own repository; none when nothing changed.
core::Result<std::optional<std::string>> commit_all(const std::filesystem::path& folder, const std::string& message);
// Puts the files of the repository holding `folder` back to a commit; creates nothing.
core::Status restore_commit(const std::filesystem::path& folder, const std::string& commit);

core::json::Json git_status(const std::string& path);

}  // namespace git_internal

namespace git_internal {

// The UTC calendar date of a time in seconds ("2024-03-05"); a negative time gives the date
// of its floor day.
std::string short_date(int64_t t);
// The latest 30 commits of the repository, or of one file when the path names one inside it.
core::json::Json git_log(const std::optional<std::string>& path);
// The files one commit (a full id) changed against its first parent.
core::json::Json git_commit_files(const std::string& path, const std::string& commit);

}  // namespace git_internal

namespace git_internal {

struct FileDiffResult {
  bool repo = false;
  std::string root;
  std::string commit;
  std::string diff;
  std::string original;  // the file at the revision, invalid UTF-8 replaced
  bool changed = false;
};

inline constexpr size_t kDiffCapBytes = 51200;

// One file on disk against its content at `base`.
FileDiffResult file_diff(const std::string& path, const std::string& base);
// A file's diff, or for a folder every changed file of the repository plus the folder's
// untracked files, joined and capped at 51,200 bytes.
core::json::Json git_diff(const std::string& path, const std::string& base);

}  // namespace git_internal

namespace git_internal {

// Seconds since the Unix epoch as decimal text; "0" before the epoch.
std::string chrono_timestamp();
// The agent's own stash of a folder's working tree: "push", "pop", "apply" or "list".
core::json::Json git_stash(const std::string& path, const std::string& op, const std::optional<std::string>& message);

}  // namespace git_internal

namespace git_internal {

// Every agent and local branch of the folder's repository with the commit graph near them.
core::json::Json git_branches(const std::string& path);
// Creates an agent branch (stacked on `base` when given); without a name, the branch list.
core::json::Json git_branch(const std::string& path, const std::optional<std::string>& name,
                            const std::optional<std::string>& base);
// Switches the work tree to a branch, creating it first when asked and missing.
core::json::Json git_checkout(const std::string& path, const std::string& branch, bool create,
                              const std::optional<std::string>& base);

}  // namespace git_internal

namespace git_internal {

// What restoring the folder's repository to a commit would overwrite and undo.
core::json::Json git_restore_preview(const std::string& path, const std::string& commit);

}  // namespace git_internal
