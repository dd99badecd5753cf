/*
 * Finds common ancestors in the commit graph and folds the tips of several stacks into one commit
 * on top of a target. create_workspace_commit takes the tree from lowest_merge_base_tree as the
 * base of its merges and adds each stack to a running tree, so a conflict is recorded and does not
 * end the run. The ancestor search reads the graph through commit_parents. No reference is moved
 * here: callers get ids and must point a ref at the result themselves.
 */
#include "agent_core/merge.hpp"

#include <algorithm>
#include <set>

#include "agent_core/commit.hpp"
#include "agent_core/text_util.hpp"

namespace agent_core::merge {

using repo::AgentRepo;

namespace {
// git_oid has no ordering of its own, and std::set needs one.
struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};
using OidSet = std::set<git_oid, OidLess>;
}  // namespace

// Parents come back in recorded order; a root commit gives an empty list, and an id of another
// object type is an error.
core::Result<std::vector<git_oid>> commit_parents(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_COMMIT)
    return core::fail("object " + git::hex(id) + " is not a commit");
  auto* c = reinterpret_cast<git_commit*>(obj);
  std::vector<git_oid> out;
  for (unsigned i = 0, n = git_commit_parentcount(c); i < n; ++i) out.push_back(*git_commit_parent_id(c, i));
  return out;
}

core::Result<std::vector<git_oid>> commit_parents_public(const AgentRepo& r, const git_oid& id) {
  return commit_parents(r, id);
}

// Two walks: the first collects a and its ancestors, the second starts at b and returns the first
// commit found in that set. With A and B both children of R, the set is {A, R}; the second walk
// passes B and stops at R. Disjoint histories give an empty optional, not an error.
core::Result<std::optional<git_oid>> find_merge_base(const AgentRepo& r, const git_oid& a,
                                                     const git_oid& b) {
  using Out = std::optional<git_oid>;
  if (git_oid_equal(&a, &b)) return Out(a);
  OidSet ancestors;
  std::vector<git_oid> stack{a};
  while (!stack.empty()) {
    git_oid c = stack.back();
    stack.pop_back();
    // The insert is also the visited check, so a commit reached through both sides of a merge is
    // expanded once.
    if (!ancestors.insert(c).second) continue;
    for (const auto& p : TV_TRY(commit_parents(r, c))) stack.push_back(p);
  }
  if (ancestors.count(b)) return Out(b);
  OidSet seen;
  stack = {b};
  while (!stack.empty()) {
    git_oid c = stack.back();
    stack.pop_back();
    if (ancestors.count(c)) return Out(c);
    if (!seen.insert(c).second) continue;
    for (const auto& p : TV_TRY(commit_parents(r, c))) stack.push_back(p);
  }
  return Out();
}

// Folds from the left: for tips A, B, T it takes the base of A and B, then the base of that and T.
// A commit sharing no history with the base so far leaves it as it was. The result is a tree id,
// not a commit id.
core::Result<git_oid> lowest_merge_base_tree(const AgentRepo& r, const std::vector<git_oid>& commits) {
  if (commits.empty()) return ext::head_tree_id_or_empty(r);
  git_oid base = commits[0];
  for (size_t i = 1; i < commits.size(); ++i) {
    auto mb = TV_TRY(find_merge_base(r, base, commits[i]));
    if (mb) base = *mb;
  }
  return ext::commit_tree_id(r, base);
}

core::Result<Outcome> create_workspace_commit(const AgentRepo& r, const git_oid& target,
                                              const std::vector<Stack>& stacks) {
  std::vector<git_oid> tips;
  for (const auto& s : stacks) tips.push_back(s.tip);
  tips.push_back(target);
  git_oid base = TV_TRY(lowest_merge_base_tree(r, tips));
  // The running tree starts as the target's and is always "ours" below, so a conflict is settled
  // for the target and the stacks merged before.
  git_oid combined = TV_TRY(ext::commit_tree_id(r, target));
  Outcome out;
  for (const auto& s : stacks) {
    git_oid tree = TV_TRY(ext::commit_tree_id(r, s.tip));
    // A stack whose tree equals the running one adds no content; it skips the merge but still
    // becomes a parent.
    if (git_oid_equal(&tree, &combined)) {
      out.stacks.push_back(s);
      continue;
    }
    auto merged = ext::merge_trees(r, base, combined, tree, false);
    if (!merged)
      return core::fail("failed to merge branch " + s.name.value_or("") + ": " + merged.error().message);
    combined = TV_TRY(merged->write_tree(r));
    // Several stacks can conflict on one path; it is listed once, at its first appearance.
    for (const auto& path : merged->conflicts)
      if (std::find(out.conflict_paths.begin(), out.conflict_paths.end(), path) == out.conflict_paths.end())
        out.conflict_paths.push_back(path);
    (merged->has_conflicts() ? out.conflicting : out.stacks).push_back(s);
  }
  std::vector<git_oid> parents{target};
  for (const auto& s : stacks) parents.push_back(s.tip);
  auto [author, committer] = TV_TRY(commit::signatures(r));
  out.commit = TV_TRY(ext::write_commit(r, combined, parents, "Stackloom Workspace Commit",
                                        author.get(), committer.get()));
  return out;
}

core::Result<std::vector<std::pair<std::string, git_oid>>> list_agent_branches(const AgentRepo& r) {
  std::vector<std::pair<std::string, git_oid>> out;
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_glob_new(&it, r.raw(), "refs/agent/branches*") != 0)
    return core::fail("failed to list references: " + git::last_error());
  git::RefIterator owned(it);
  git_reference* ref = nullptr;
  int rc;
  constexpr std::string_view kPrefix = "refs/agent/branches";
  while ((rc = git_reference_next(&ref, it)) == 0) {
    git::Reference hold(ref);
    // A symbolic reference has no target id to dereference.
    if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
    std::string_view full = git_reference_name(ref);
    std::string_view name = full;
    // "refs/agent/branches/fix/ui" becomes "fix/ui". The glob also matches names without the
    // slash, such as "refs/agent/branches-old", and those keep their full name.
    if (full.substr(0, kPrefix.size()) == kPrefix && full.size() > kPrefix.size() &&
        full[kPrefix.size()] == '/')
      name = full.substr(kPrefix.size() + 1);
    out.emplace_back(text::lossy_utf8(name), *git_reference_target(ref));
  }
  // An iteration that ends for another reason is an error, so a partial list is not returned.
  if (rc != GIT_ITEROVER) return core::fail("failed to read reference: " + git::last_error());
  return out;
}

}  // namespace agent_core::merge
