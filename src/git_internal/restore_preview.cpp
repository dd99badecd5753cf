/*
 * Works out what going back to a commit would cost, in three answers: how many commits lie between
 * HEAD and the target, which paths differ between the two trees, and which tracked paths the work
 * tree has changed since HEAD. The target is resolved first, and a failure there ends the call;
 * the later comparisons leave their list empty when they fail.
 */
#include "agent_core/diff.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;

namespace {

constexpr int kMaxSteps = 100000;

// A null filter keeps the whole list; otherwise paths outside the set are dropped.
Json entries(const std::vector<agent_core::types::TreeChange>& changes, const agent_core::snapshot::PathSet* only) {
  Json out = core::json::arr();
  for (const auto& c : changes) {
    if (only && !only->count(c.path)) continue;
    Json e = core::json::obj();
    e["rel"] = agent_core::text::lossy_utf8(c.path);
    e["code"] = c.letter();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Json git_restore_preview(const std::string& path, const std::string& commit) {
  Json out = core::json::obj();
  auto found = open_repo_or_nested(path);
  if (!found) {
    out["ok"] = true;
    out["repo"] = false;
    out["is_head"] = false;
    out["commits_after"] = 0;
    out["dirty"] = core::json::arr();
    out["lost"] = core::json::arr();
    return out;
  }
  const AgentRepo& r = *found;
  std::string root = agent_core::text::lossy_utf8(r.root().native());
  std::string text(agent_core::text::trim(commit));
  git_oid target;
  if (!agent_core::git::parse_full_hex(text, target)) {
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, r.raw(), lower.c_str()) != 0) {
      out["ok"] = false;
      out["repo"] = true;
      out["root"] = root;
      out["error"] = "cannot resolve commit '" + text + "'";
      out["is_head"] = false;
      out["commits_after"] = 0;
      out["dirty"] = core::json::arr();
      out["lost"] = core::json::arr();
      return out;
    }
    target = *git_object_id(obj);
    git_object_free(obj);
  }
  std::optional<git_oid> head;
  if (auto h = r.head_commit_id()) {
    git_oid id;
    if (agent_core::git::parse_full_hex(*h, id)) head = id;
  }
  bool is_head = head && git_oid_equal(&*head, &target);
  // Stays -1 when the target is not met on the way back. The walk follows first parents, so a
  // commit that came in through the second parent of a merge is not met by it. A target equal to
  // HEAD gives 0, its first parent 1.
  int64_t after = -1;
  if (head) {
    git_oid cur = *head;
    for (int steps = 0; steps <= kMaxSteps; ++steps) {
      if (git_oid_equal(&cur, &target)) {
        after = steps;
        break;
      }
      // The last position has been compared by now, so its parents need no lookup.
      if (steps == kMaxSteps) break;
      auto parents = agent_core::merge::commit_parents_public(r, cur);
      if (!parents || parents->empty()) break;
      cur = parents->front();
    }
  }
  git_oid empty = agent_core::git::empty_tree_oid();
  auto target_tree = agent_core::ext::commit_tree_id(r, target);
  git_oid ttree = target_tree ? *target_tree : empty;
  git_oid htree = empty;
  if (head)
    if (auto t = agent_core::ext::commit_tree_id(r, *head)) htree = *t;
  Json lost = core::json::arr();
  // Compared from target to HEAD, so a file created since the target is coded as an addition.
  if (auto changes = agent_core::diff::changes_between_trees(r, ttree, htree)) lost = entries(*changes, nullptr);
  auto tracked = agent_core::snapshot::all_tracked_paths(r);
  Json dirty = core::json::arr();
  // The tracked set filters out untracked files, which would otherwise count as additions when the
  // work tree snapshot holds them.
  if (auto wt = agent_core::workspace::build_worktree_tree(r))
    if (auto changes = agent_core::diff::changes_between_trees(r, htree, *wt)) dirty = entries(*changes, &tracked);
  out["ok"] = true;
  out["repo"] = true;
  out["root"] = root;
  out["is_head"] = is_head;
  out["commits_after"] = after;
  out["dirty"] = std::move(dirty);
  out["lost"] = std::move(lost);
  return out;
}

}  // namespace git_internal
