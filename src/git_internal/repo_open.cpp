/*
 * Finds, creates, commits and restores repositories for a given folder, on top of AgentRepo and
 * libgit2. The open functions go from a path to a repository, trying the one around it before one
 * directly below; relative_to_root turns a path into its name inside the work tree. commit_all
 * first has ensure_repo give the folder a repository of its own, whereas restore_commit works on
 * whichever repository it finds. The lookups report failure as an empty optional, the other three
 * as error text.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_core/branch.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string chain(const core::Error& e) { return e.message; }

}  // namespace

std::optional<AgentRepo> open_repo_at(const fs::path& path) {
  fs::path dir = path;
  if (!is_dir(dir)) {
    // A plain name like notes.txt has no parent part, and a root is its own parent, so neither
    // gives a folder to search from.
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    dir = path.parent_path();
  }
  auto r = AgentRepo::discover(dir);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<AgentRepo> open_nested_repo_at(const fs::path& path) {
  if (!is_dir(path)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Existence is enough of a test because .git may be a file, as in linked worktrees and
    // submodules.
    if (fs::exists(it->path() / ".git", e2)) kept.push_back(it->path());
  }
  if (kept.empty()) return std::nullopt;
  // Directory iteration has no fixed order; sorting makes the choice repeatable.
  std::sort(kept.begin(), kept.end());
  auto r = AgentRepo::discover(kept.front());
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<AgentRepo> open_repo_or_nested(const fs::path& path) {
  if (auto r = open_repo_at(path)) return r;
  return open_nested_repo_at(path);
}

std::optional<std::string> relative_to_root(const AgentRepo& r, const fs::path& path) {
  if (r.is_bare()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  abs = abs.lexically_normal();
  fs::path resolved;
  std::string last = abs.filename().native();
  // Without a real last name there is no link to preserve, so the whole path is resolved.
  // Otherwise just the parent is: for a link /r/a pointing to /r/b, the parent gives /r and the
  // result stays /r/a.
  if (last.empty() || last == "." || last == "..") {
    resolved = fs::weakly_canonical(abs, ec);
  } else {
    resolved = fs::weakly_canonical(abs.parent_path(), ec) / last;
  }
  if (ec) return std::nullopt;
  fs::path root = fs::weakly_canonical(r.root(), ec);
  if (ec) root = r.root();
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  std::string text = rel.generic_string();
  if (text == ".") return std::string();
  // Checking for the slash lets a file named ..notes through, while ../x, which lies outside the
  // root, is refused.
  if (text == ".." || text.rfind("../", 0) == 0) return std::nullopt;
  return agent_core::text::lossy_utf8(text);
}

core::Result<AgentRepo> ensure_repo(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail("cannot create " + folder.string() + ": " + ec.message());
  // Written before a first commit so that env/ and log files stay out of it; an existing file is
  // left alone, and a failed write does not stop the call.
  if (!fs::exists(folder / ".gitignore", ec)) (void)agent_core::fsutil::write_file(folder / ".gitignore", "env/\n*.log\n");
  if (auto found = AgentRepo::discover(folder); found && !found->is_bare()) {
    // discover can return a repository rooted elsewhere, such as an enclosing one. Both sides are
    // made canonical so that a symbolic link in the folder's path does not look like a different
    // root.
    if (canonical_or_same(found->root()) == canonical_or_same(folder)) return std::move(*found);
  }
  std::string cause;
  fs::create_directories(folder, ec);
  if (ec) {
    cause = "failed to create directory " + folder.string();
  } else {
    git_repository* raw = nullptr;
    if (git_repository_init(&raw, folder.c_str(), 0) != 0) {
      cause = "failed to initialize repository at " + folder.string() + ": " + agent_core::git::last_error();
    } else {
      git_repository_free(raw);
      auto opened = AgentRepo::discover(folder);
      if (opened) return std::move(*opened);
      cause = chain(opened.error());
    }
  }
  return core::fail("git init failed in " + folder.string() + ": " + cause);
}

core::Result<std::optional<std::string>> commit_all(const fs::path& folder, const std::string& message) {
  std::string msg(agent_core::text::trim(message));
  if (msg.empty()) return core::fail("commit message is empty");
  auto r = TV_TRY(ensure_repo(folder));
  std::string branch = r.default_branch();
  std::optional<git_oid> head_tree;
  if (auto head = agent_core::branch::resolve_branch_head(r, branch)) {
    git_oid id;
    if (agent_core::git::parse_full_hex(*head, id))
      if (auto t = agent_core::ext::commit_tree_id(r, id)) head_tree = *t;
  }
  auto tree = agent_core::workspace::build_worktree_tree(r);
  if (!tree) return core::fail("git status failed: " + chain(tree.error()));
  // Equal trees mean nothing to commit, answered as success with no id. Before the first commit
  // head_tree is unset and the commit goes ahead.
  if (head_tree && git_oid_equal(&*head_tree, &*tree)) return std::optional<std::string>();
  auto out = agent_core::workspace::commit_worktree_to_branch(r, branch, msg, {});
  if (!out) return core::fail("git commit failed: " + chain(out.error()));
  return std::optional<std::string>(out->commit);
}

core::Status restore_commit(const fs::path& folder, const std::string& commit) {
  std::string text(agent_core::text::trim(commit));
  if (text.empty()) return core::fail("commit id is empty");
  // The repository that holds the folder; a restore never creates one.
  auto found = AgentRepo::discover(folder);
  if (!found) return core::fail("not a git repository");
  AgentRepo& r = *found;
  git_oid id;
  if (!agent_core::git::parse_full_hex(text, id)) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, r.raw(), lower.c_str()) != 0) return core::fail("cannot resolve commit '" + text + "'");
    // git_object_id points into the object, so the id is copied before the free.
    id = *git_object_id(obj);
    git_object_free(obj);
  }
  auto tree = agent_core::ext::commit_tree_id(r, id);
  if (!tree) return core::fail("'" + text + "' is not a commit");
  // The checkout comes last, after the text has been resolved to a tree, so a bad id changes no
  // file.
  auto st = agent_core::workspace::checkout_tree(r, *tree);
  if (!st.ok()) return core::fail("git restore failed: " + chain(st.error()));
  return {};
}

}  // namespace git_internal
