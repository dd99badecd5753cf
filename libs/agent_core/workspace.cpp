#include "agent_core/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/ignore.hpp"
#include "agent_core/rebase.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/tree.hpp"
#include "agent_core/tree_edit.hpp"

namespace agent_core::workspace {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

enum class Kind { File, Link };

// Visits every non-ignored regular file and symbolic link of the work tree. Folders named
// ".git" are skipped at every depth; FIFOs, sockets and devices are passed over.
core::Status walk(const AgentRepo& r, bool exact_messages,
                  const std::function<core::Status(const fs::path&, const std::string&, Kind)>& visit) {
  const fs::path& root = r.root();
  auto filter = ignore::IgnoreFilter::load(root, r.git_dir());
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return core::fail(exact_messages ? ec.message() : "failed to read dir " + dir.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return core::fail(exact_messages ? ec.message() : "readdir error: " + ec.message());
      const fs::path& p = it->path();
      if (p.filename() == ".git") continue;
      std::string rel = ignore::relative_path(root, p);
      auto st = it->symlink_status(ec);
      if (ec) return core::fail(ec.message());
      bool is_dir = st.type() == fs::file_type::directory;
      if (ignore::IgnoreFilter::is_ignored_by_patterns(filter.patterns, rel, is_dir)) continue;
      if (is_dir) {
        stack.push_back(p);
      } else if (st.type() == fs::file_type::symlink) {
        TV_CHECK(visit(p, rel, Kind::Link));
      } else if (st.type() == fs::file_type::regular) {
        TV_CHECK(visit(p, rel, Kind::File));
      }
    }
    if (ec) return core::fail(exact_messages ? ec.message() : "readdir error: " + ec.message());
  }
  return {};
}

}  // namespace

core::Result<git_oid> build_worktree_tree(const AgentRepo& r) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  auto started = tree_edit::TreeEditor::start(r, git::empty_tree_oid());
  if (!started) return core::fail("failed to edit tree: " + started.error().message);
  auto& ed = *started;
  TV_CHECK(walk(r, false, [&](const fs::path& p, const std::string& rel, Kind kind) -> core::Status {
    if (kind == Kind::Link) return {};
    errno = 0;
    auto content = fsutil::read_file(p);
    if (!content) {
      int err = errno ? errno : EIO;
      return core::fail("failed to read " + p.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
    }
    git_oid blob = TV_TRY(ext::write_blob(r, *content));
    auto up = ed.upsert(rel, blob, GIT_FILEMODE_BLOB);
    if (!up.ok()) return core::fail("tree upsert failed: " + up.error().message);
    return {};
  }));
  auto tree = ed.write();
  if (!tree) return core::fail("tree write failed: " + tree.error().message);
  return *tree;
}

core::Result<std::vector<std::string>> list_worktree_files(const AgentRepo& r) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  std::vector<std::string> out;
  TV_CHECK(walk(r, true, [&](const fs::path&, const std::string& rel, Kind) -> core::Status {
    out.push_back(rel);
    return {};
  }));
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<types::CreateCommitOutcome> commit_worktree_to_branch(const AgentRepo& r, const std::string& branch,
                                                                   const std::string& message,
                                                                   const std::vector<types::DiffSpec>& selection) {
  git_oid tree;
  if (!selection.empty()) {
    // The selected files land on the tree of the commit the new one will sit on (the
    // branch's tip), not on HEAD's: agent commits do not move HEAD, and a base of HEAD
    // would silently revert every earlier commit of the branch.
    git_oid base = ext::head_tree_id_or_empty(r);
    std::optional<git_oid> parent = commit::direct_target(r, "refs/agent/branches/" + branch);
    if (!parent) parent = commit::direct_target(r, "refs/heads/" + branch);
    if (parent) base = TV_TRY(ext::commit_tree_id(r, *parent));
    auto outcome = TV_TRY(tree::create_tree(r, base, selection));
    if (!outcome.new_tree) return core::fail("no changes to commit");
    tree = *outcome.new_tree;
  } else {
    tree = TV_TRY(build_worktree_tree(r));
  }
  std::string id = TV_TRY(commit::create_commit_on_branch(r, branch, tree, message));
  // Branches stacked on this one move onto the new head; the commit stands whatever
  // happens to them.
  (void)rebase::rebase_dependents(r, branch);
  types::CreateCommitOutcome out;
  out.commit = id;
  out.branch = branch;
  if (!selection.empty()) {
    std::set<std::string> paths;
    for (const auto& s : selection) paths.insert(s.path);
    out.files.assign(paths.begin(), paths.end());
  } else {
    out.files = TV_TRY(list_worktree_files(r));
  }
  return out;
}

core::Status checkout_tree(const AgentRepo& r, const git_oid& tree) { return snapshot::checkout_tree(r, tree); }

core::Status checkout_workspace(const AgentRepo& r) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, r.raw(), "refs/agent/workspace") != 0)
    return core::fail("no workspace commit exists; create one first");
  git::Reference owned(ref);
  if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) return core::fail("workspace reference is symbolic");
  git_oid commit_id = *git_reference_target(ref);
  git_oid tree = TV_TRY(ext::commit_tree_id(r, commit_id));
  TV_CHECK(checkout_tree(r, tree));
  return commit::set_reference(r, "HEAD", commit_id);
}

core::Status advance_workspace(const AgentRepo& r, const git_oid& commit_id) {
  return commit::set_reference(r, "refs/agent/workspace", commit_id);
}

core::Result<SwitchOutcome> switch_branch(const AgentRepo& r, const std::string& name) {
  auto previous = r.current_branch();
  auto head = branch::resolve_branch_head(r, name);
  if (!head) return core::fail("branch '" + name + "' not found");
  git_oid id;
  git_oid_fromstr(&id, head->c_str());
  git_oid tree = TV_TRY(ext::commit_tree_id(r, id));
  TV_CHECK(checkout_tree(r, tree));
  TV_CHECK(branch::set_active_branch(r, name));
  return SwitchOutcome{name, previous};
}

}  // namespace agent_core::workspace
