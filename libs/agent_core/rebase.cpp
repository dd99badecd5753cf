/*
 * Replays commits onto new parents by merging trees, with no work tree involved. rebase_dependents
 * picks the branches stacked on a given one and hands each to stack_branch, which chains
 * cherry_pick over the branch's own commits and sets the reference last. cherry_pick gets its
 * parent trees from merged_tree_from_commits and writes either a conflicted commit or, through
 * commit_from_unconflicted_tree, a normal one. Heads are resolved at call time, so the base branch
 * must have moved before its dependents are rebased.
 */
#include "agent_core/rebase.hpp"

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/conflict.hpp"
#include "agent_core/graph.hpp"
#include "agent_core/merge.hpp"

namespace agent_core::rebase {

using repo::AgentRepo;

namespace {
core::Error wrap(const std::string& context, const core::Error& e) { return core::fail(context + ": " + e.message); }
}  // namespace

core::Result<std::vector<DependentRebase>> rebase_dependents(const AgentRepo& r, const std::string& branch) {
  auto all = TV_TRY(merge::list_agent_branches(r));
  std::vector<DependentRebase> out;
  for (const auto& [name, tip] : all) {
    auto on = branch::stacked_on(r, name);
    // Skips branches whose base can't be read, that have no base, or that are stacked on another
    // branch.
    if (!on || !*on || **on != branch) continue;
    // Must be read before stack_branch, which moves the reference.
    std::string old_head = branch::resolve_branch_head(r, name).value_or("");
    // A failure ends the loop; branches moved in earlier rounds keep their new heads.
    auto moved = TV_TRY(stack_branch(r, name, branch));
    out.push_back(DependentRebase{name, old_head, moved.new_head});
  }
  return out;
}

core::Result<StackOutcome> stack_branch(const AgentRepo& r, const std::string& name, const std::string& base) {
  auto head_hex = branch::resolve_branch_head(r, name);
  if (!head_hex) return core::fail("branch '" + name + "' not found");
  auto base_hex = branch::resolve_branch_head(r, base);
  if (!base_hex) return core::fail("base branch '" + base + "' not found");
  // new_head starts as the current head, so the early returns below report an unmoved branch with
  // nothing rewritten.
  StackOutcome out{name, *head_hex, {}};
  if (*head_hex == *base_hex) return out;
  git_oid head, base_head;
  git_oid_fromstr(&head, head_hex->c_str());
  git_oid_fromstr(&base_head, base_hex->c_str());
  auto mb = TV_TRY(merge::find_merge_base(r, head, base_head));
  if (!mb) return core::fail("branches '" + name + "' and '" + base + "' have no shared history");
  // The base's head is already an ancestor of this branch, so there is nothing to replay.
  if (git_oid_equal(&*mb, &base_head)) return out;
  auto g = TV_TRY(graph::Graph::from_tips(r, {{name, head}, {base, base_head}}));
  git_oid parent = base_head;
  // Each picked commit becomes the parent of the next, which needs the commits oldest first: with
  // base head B, C1 becomes C1' on B and C2 becomes C2' on C1'.
  for (const auto& c : g.commits_between(*mb, head)) {
    auto picked = cherry_pick(r, c, {parent});
    if (!picked) return wrap("failed to cherry-pick commit " + git::hex(c), picked.error());
    // Returns before the reference is set, so the branch stays on its old head; commits written so
    // far are just unreferenced objects.
    if (picked->kind == CherryPickOutcome::Kind::Conflicted)
      return core::fail("cherry-pick of " + git::hex(c) + " conflicted");
    out.rewritten.emplace_back(git::hex(c), git::hex(picked->id));
    parent = picked->id;
  }
  TV_CHECK(commit::set_reference(r, "refs/agent/branches/" + name, parent));
  out.new_head = git::hex(parent);
  return out;
}

// A three-way merge: base is the tree of the old parents, ours that of the new parents, theirs the
// commit's own. What the commit changed against its old parents is thereby applied to the new
// ones. A conflict still yields a commit, told apart by its kind, so callers must check the kind
// and not only for an error.
core::Result<CherryPickOutcome> cherry_pick(const AgentRepo& r, const git_oid& commit_id,
                                            const std::vector<git_oid>& new_parents) {
  auto c = TV_TRY(commit::read_commit(r, git::hex(commit_id)));
  std::vector<git_oid> parents;
  for (const auto& p : c.parents) {
    git_oid id;
    if (git::parse_full_hex(p, id)) parents.push_back(id);
  }
  bool same = parents.size() == new_parents.size();
  // Order counts too: the same parents in another order make a new commit. Equal lists return the
  // existing id and write nothing.
  for (size_t i = 0; same && i < parents.size(); ++i) same = git_oid_equal(&parents[i], &new_parents[i]);
  if (same) return CherryPickOutcome{CherryPickOutcome::Kind::Unchanged, commit_id};

  std::optional<git_oid> base;
  // For a conflicted commit the first parent's tree alone is the base; otherwise the merged tree
  // of its parents is.
  if (c.conflicted) {
    if (!parents.empty()) base = TV_TRY(ext::commit_tree_id(r, parents[0]));
  } else {
    base = TV_TRY(merged_tree_from_commits(r, parents));
  }
  // A root commit has no base, so its whole tree counts as added.
  git_oid base_tree = base.value_or(git::empty_tree_oid());
  git_oid theirs;
  if (!git::parse_full_hex(c.tree, theirs)) return core::fail("invalid object id: " + c.tree);
  git_oid ours = TV_TRY(merged_tree_from_commits(r, new_parents)).value_or(git::empty_tree_oid());
  auto merged = ext::merge_trees(r, base_tree, ours, theirs, false);
  if (!merged) return wrap("failed to cherry-pick " + c.id, merged.error());
  git_oid tree = TV_TRY(merged->write_tree(r));
  if (merged->has_conflicts()) {
    // The three input trees are stored along with the settled one, and the id returned here serves
    // as the new commit's tree.
    git_oid conflicted = TV_TRY(commit::write_conflicted_commit(r, tree, ours, theirs, base_tree, merged->conflicts));
    auto sigs = TV_TRY(commit::signatures(r));
    git_oid id = TV_TRY(ext::write_commit(r, conflicted, new_parents, conflict::add_conflict_markers(c.message),
                                          sigs.first.get(), sigs.second.get()));
    return CherryPickOutcome{CherryPickOutcome::Kind::Conflicted, id};
  }
  git_oid id = TV_TRY(commit_from_unconflicted_tree(r, new_parents, c, tree));
  return CherryPickOutcome{CherryPickOutcome::Kind::Picked, id};
}

core::Result<std::optional<git_oid>> merged_tree_from_commits(const AgentRepo& r, const std::vector<git_oid>& commits) {
  if (commits.empty()) return std::optional<git_oid>();
  git_oid so_far = TV_TRY(ext::commit_tree_id(r, commits[0]));
  for (size_t i = 1; i < commits.size(); ++i) {
    auto mb = TV_TRY(ext::merge_base(r, commits[0], commits[i]));
    // Without shared history the empty tree is the base, so both sides count as additions.
    git_oid base = mb ? TV_TRY(ext::commit_tree_id(r, *mb)) : git::empty_tree_oid();
    git_oid theirs = TV_TRY(ext::commit_tree_id(r, commits[i]));
    auto merged = TV_TRY(ext::merge_trees(r, base, so_far, theirs, true));
    // Ask this before write_tree: a merge stopped at a conflict has no index to write.
    if (merged.has_conflicts()) return core::fail("failed to merge parent trees");
    so_far = TV_TRY(merged.write_tree(r));
  }
  return std::optional<git_oid>(so_far);
}

core::Result<git_oid> commit_from_unconflicted_tree(const AgentRepo& r, const std::vector<git_oid>& parents,
                                                    const types::Commit& c, const git_oid& tree) {
  commit::CommitHeaders headers;
  headers.conflicted = false;
  // Keeping the change id lets the rewritten commit still be matched to the one it replaces; a
  // commit without one gets a new id.
  headers.change_id = c.change_id ? *c.change_id : change_id::ChangeId::generate();
  std::string hex = TV_TRY(commit::create_commit_with_headers(r, tree, parents,
                                                              conflict::strip_conflict_markers(c.message), headers));
  git_oid id;
  if (!git::parse_full_hex(hex, id)) return core::fail("invalid object id: " + hex);
  return id;
}

}  // namespace agent_core::rebase
