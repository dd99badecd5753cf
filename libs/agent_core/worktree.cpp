/*
 * Builds a linked worktree by hand: a checkout directory whose .git file points to an admin folder
 * under the common git directory, where gitdir, commondir and HEAD are written as plain files.
 * Work in that checkout is committed to a reference derived from the worktree id and branch name,
 * and a merge reads the same reference back. A merge is prepared as a commit first; the target
 * branch is set only after that succeeds. No state is held in memory between calls, so the id, the
 * files on disk and the references must agree.
 */
#include "agent_core/worktree.hpp"

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/types.hpp"
#include "agent_core/workspace.hpp"

namespace agent_core::worktree {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

// The common directory is the main repository's even when `r` is itself a linked worktree, so
// admin folders end up side by side. "/p/.git/" becomes "/p/.git"; the size test keeps a lone "/"
// intact.
fs::path common_dir(const AgentRepo& r) {
  std::string c = git_repository_commondir(r.raw());
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

core::Status write_text(const fs::path& p, const std::string& text) { return fsutil::write_file(p, text); }

}  // namespace

// The id becomes one path component under worktrees. The ".." test is on the whole text, so "a..b"
// is refused as well.
bool valid_worktree_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

core::Result<CreateWorktreeOutcome> create_worktree(const AgentRepo& r, const std::string& id, const fs::path& dir,
                                                    const std::string& start) {
  if (!valid_worktree_id(id)) return core::fail("invalid worktree id '" + id + "'");
  fs::path admin = common_dir(r) / "worktrees" / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail("failed to create worktree dir " + dir.string() + ": " + ec.message());
  // An existing directory is accepted as long as it has no .git entry. The link's own status is
  // read, so a dangling symbolic link named .git also counts as present.
  if (fs::exists(fs::symlink_status(dir / ".git", ec))) 
    return core::fail("refusing to create worktree over existing directory " + dir.string());
  TV_CHECK(write_text(dir / ".git", "gitdir: " + admin.string() + "\n"));
  fs::create_directories(admin, ec);
  if (ec) return core::fail("failed to create " + admin.string() + ": " + ec.message());
  // The two files point at each other: .git names the admin folder, and this one names .git.
  // remove_worktree finds the checkout through it.
  TV_CHECK(write_text(admin / "gitdir", (dir / ".git").string() + "\n"));
  // Relative to the admin folder: from <common>/worktrees/<id>, two levels up is <common>.
  TV_CHECK(write_text(admin / "commondir", "../..\n"));
  TV_CHECK(write_text(admin / "HEAD", text::lossy_utf8(start) + "\n"));

  git_oid id_oid;
  if (!git::parse_full_hex(start, id_oid) && git_oid_fromstrp(&id_oid, start.c_str()) != 0)
    return core::fail(git::last_error());
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id_oid, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  // Any object type is looked up so that a tree or blob id gets this message rather than a plain
  // lookup error.
  if (git_object_type(obj) != GIT_OBJECT_COMMIT)
    return core::fail("commit does not resolve to a tree: the requested type does not match the type in the ODB");
  const git_oid* tree_id = git_commit_tree_id(reinterpret_cast<git_commit*>(obj));
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, r.raw(), tree_id) != 0) return core::fail(git::last_error());
  git::Tree tree(t);
  TV_CHECK(snapshot::write_tree_to_disk(r, dir, tree.get()));
  auto canon = fs::canonical(dir, ec);
  return CreateWorktreeOutcome{id, text::lossy_utf8((ec ? dir : canon).native()), git::hex(id_oid)};
}

core::Result<std::string> commit_worktree(const fs::path& worktree, const std::string& id, const std::string& branch,
                                          const std::string& message) {
  auto r = TV_TRY(AgentRepo::discover(worktree));
  std::string ref = types::worktree_branch_ref(id, branch);
  git_oid tree = TV_TRY(workspace::build_worktree_tree(r));
  std::vector<git_oid> parents;
  // The first commit on this reference starts from the worktree's HEAD; later ones follow the
  // reference's own tip. With neither, the commit has no parent.
  if (auto t = commit::direct_target(r, ref)) {
    parents.push_back(*t);
  } else if (auto head = r.head_commit_id()) {
    git_oid h;
    if (git::parse_full_hex(*head, h)) parents.push_back(h);
  }
  auto sigs = TV_TRY(commit::signatures(r));
  git_oid c = TV_TRY(ext::write_commit(r, tree, parents, message, sigs.first.get(), sigs.second.get()));
  TV_CHECK(commit::set_reference(r, ref, c));
  return git::hex(c);
}

core::Result<std::string> merge_worktree_branch(const AgentRepo& r, const std::string& id, const std::string& wb,
                                                const std::string& target, const std::string& message) {
  auto prepared = TV_TRY(prepare_worktree_merge(r, id, wb, target, message));
  // Paths settled on the target's side are not reported here; a caller that needs them uses
  // prepare_worktree_merge.
  TV_CHECK(commit::set_reference(r, "refs/agent/branches/" + target, prepared.commit));
  return git::hex(prepared.commit);
}

core::Result<PreparedMerge> prepare_worktree_merge(const AgentRepo& r, const std::string& id, const std::string& wb,
                                                   const std::string& target, const std::string& message) {
  std::string ref = types::worktree_branch_ref(id, wb);
  auto tip = commit::direct_target(r, ref);
  if (!tip) return core::fail("worktree branch '" + ref + "' not found");
  auto base_hex = branch::resolve_branch_head(r, target);
  if (!base_hex) return core::fail("branch '" + target + "' not found");
  git_oid base;
  git_oid_fromstr(&base, base_hex->c_str());
  // The worktree tip is merged as a single stack onto the target's head. Only the tree of that
  // result is used; it is then written again as a commit for the target branch with the caller's
  // message.
  auto outcome = TV_TRY(merge::create_workspace_commit(r, base, {merge::Stack{wb, *tip}}));
  git_oid tree = TV_TRY(ext::commit_tree_id(r, outcome.commit));
  git_oid merged = TV_TRY(commit::write_commit_for_branch(r, target, tree, message));
  return PreparedMerge{merged, *tip, outcome.conflict_paths};
}

core::Status remove_worktree(const AgentRepo& r, const std::string& id) {
  // An id with a separator or ".." would name a folder outside the worktrees folder.
  if (!valid_worktree_id(id)) return core::fail("invalid worktree id '" + id + "'");
  fs::path admin = common_dir(r) / "worktrees" / id;
  std::optional<fs::path> dir;
  // Read before the admin folder is deleted, as this file is what tells where the checkout lies.
  // "/w/a/.git" gives "/w/a".
  if (auto gitdir = fsutil::read_file(admin / "gitdir")) {
    fs::path p(std::string(text::trim(*gitdir)));
    if (p.has_parent_path() && !p.parent_path().empty()) dir = p.parent_path();
  }
  std::error_code ec;
  // A missing admin folder is no error, so removing an id a second time succeeds.
  if (fs::exists(fs::symlink_status(admin, ec))) {
    fs::remove_all(admin, ec);
    if (ec) return core::fail("failed to remove " + admin.string() + ": " + ec.message());
  }
  if (dir && fs::exists(fs::symlink_status(*dir, ec))) {
    fs::remove_all(*dir, ec);
    if (ec) return core::fail("failed to remove " + dir->string() + ": " + ec.message());
  }
  return {};
}

core::Result<AgentRepo> open_worktree_repo(const fs::path& path) { return AgentRepo::discover(path); }

}  // namespace agent_core::worktree
