/*
 * Builds a JSON status for the repository found at a path: its root and one entry per file that
 * differs from a base tree. The base is chosen first, then the scanned working tree is compared
 * with it, and each change passes a filter that keeps it to the asked folder. A path without a
 * repository still answers ok, with repo false and an empty list.
 */
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/diff.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;
namespace fs = std::filesystem;

namespace {

// Whether `p` lies in `folder`, component by component.
bool starts_with_path(const fs::path& p, const fs::path& folder) {
  auto a = p.begin(), b = folder.begin();
  // Whole components are compared, so /a/b holds /a/b/c but not /a/bc.
  for (; b != folder.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == folder.end()) break;  // trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// Falls back from the head commit's tree to the default branch's, then to the empty tree, against
// which scanned files count as added.
git_oid base_tree(const AgentRepo& r) {
  if (r.head_commit_id()) return agent_core::ext::head_tree_id_or_empty(r);
  if (auto head = agent_core::branch::resolve_branch_head(r, r.default_branch())) {
    git_oid id;
    if (agent_core::git::parse_full_hex(*head, id))
      if (auto t = agent_core::ext::commit_tree_id(r, id)) return *t;
  }
  return agent_core::git::empty_tree_oid();
}

}  // namespace

Json git_status(const std::string& path_text) {
  fs::path path(path_text);
  auto found = open_repo_or_nested(path);
  Json out = core::json::obj();
  out["ok"] = true;
  if (!found) {
    out["repo"] = false;
    out["root"] = "";
    out["status"] = core::json::arr();
    return out;
  }
  const AgentRepo& r = *found;
  std::string root = agent_core::text::lossy_utf8(r.root().native());
  out["repo"] = true;
  out["root"] = root;

  std::optional<fs::path> scope;
  std::error_code ec;
  // A path that is not a directory leaves the scope unset, and then the whole repository is
  // reported.
  if (fs::is_directory(path, ec)) {
    auto c = fs::canonical(path, ec);
    scope = ec ? path : c;
  }
  Json entries = core::json::arr();
  auto report = [&](const std::string& rel, const char* code) {
    fs::path full = r.root() / rel;
    if (scope) {
      std::error_code e;
      auto c = fs::canonical(full, e);
      // A path that cannot be resolved, such as a deleted file's, is kept.
      if (!e && !starts_with_path(c, *scope)) return;
    }
    Json entry = core::json::obj();
    entry["path"] = agent_core::text::lossy_utf8(full.native());
    entry["rel"] = rel;
    entry["code"] = code;
    entry["folder"] = false;
    entries.push_back(std::move(entry));
  };

  // One walk: the working tree as a tree (unchanged files known by their stat data), compared
  // with the base. Files the base lacks are the untracked ones; they come first.
  git_oid base = base_tree(r);
  // A bare repository, or a failed scan or comparison, leaves the list empty while ok stays true.
  if (!r.is_bare()) {
    if (auto scan = agent_core::workspace::scan_worktree(r)) {
      if (auto changes = agent_core::diff::changes_between_trees(r, base, scan->tree)) {
        for (const auto& c : *changes)
          if (c.kind == agent_core::types::TreeStatusKind::Added) report(agent_core::text::lossy_utf8(c.path), "?");
        for (const auto& c : *changes)
          if (c.kind != agent_core::types::TreeStatusKind::Added) report(agent_core::text::lossy_utf8(c.path), c.letter());
      }
    }
  }
  out["status"] = std::move(entries);
  return out;
}

}  // namespace git_internal
