/*
 * Exercises agent branches, merge bases and workspace commits on scratch repositories, with the
 * git command line building the history and often serving as the reference for the result. Branch
 * tips live in refs under refs/agent/branches, while the parent of a stacked branch and the active
 * branch are plain files under agent/ in the git folder. The tests change these refs and files
 * between library calls, so the order of the steps is part of what they check.
 */
#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/merge.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;

TEST(Branch, CreateBranchRulesAndRecords) {
  Repo r;
  // "feature" stays on this commit while main moves on to the next one. That lets the check on x's
  // ref tell a start at the named base from a start at HEAD.
  std::string base = r.commit_file("f", "1\n", "base");
  git_ok(r.path, {"branch", "feature"});
  std::string tip = r.commit_file("f", "2\n", "two");
  auto h = r.open();
  EXPECT_EQ(branch::create_branch(h, "", std::nullopt).error().message, "branch name cannot be empty");
  EXPECT_EQ(branch::create_branch(h, "main", std::nullopt).error().message, "cannot create virtual branch named 'main'");
  // The reserved name is compared with case: "main" is refused, "Main" is an ordinary name.
  ASSERT_TRUE(branch::create_branch(h, "Main", std::nullopt).ok());
  EXPECT_EQ(branch::create_branch(h, "Main", std::nullopt).error().message, "branch 'Main' already exists");
  EXPECT_EQ(branch::create_branch(h, "y", "nope").error().message, "base branch 'nope' not found");

  auto x = branch::create_branch(h, "x", "feature");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->stacked_on, "feature");
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/agent/branches/x"})), base);
  EXPECT_EQ(read(h.git_dir() / "agent/stacks/x"), "feature");

  // A name with "/" keeps its record in a sub-folder and the call succeeds.
  auto nested = branch::create_branch(h, "feat/x", "x");
  ASSERT_TRUE(nested.ok()) << nested.error().message;
  EXPECT_EQ(read(h.git_dir() / "agent/stacks/feat/x"), "x");
  EXPECT_EQ(*branch::stacked_on(h, "feat/x"), "x");

  // With no base given and no commit to start from, creation reports an error.
  Repo empty;
  EXPECT_EQ(branch::create_branch(empty.open(), "x", std::nullopt).error().message, "no commits in repository");
  (void)tip;
  r.fsck();
}

TEST(Branch, ResolveActiveAndCurrent) {
  Repo r;
  std::string a = r.commit_file("f", "1\n", "one");
  auto h = r.open();
  EXPECT_EQ(h.current_branch(), "main");
  std::string b = r.commit_file("f", "2\n", "two");
  // The name x now exists twice: the git branch at the first commit, the agent ref at the second.
  // Resolving x has to give the agent ref's commit.
  git_ok(r.path, {"branch", "x", a});
  ASSERT_TRUE(commit::set_reference(h, "refs/agent/branches/x", oid(b)).ok());
  git_ok(r.path, {"tag", "v1", a});
  EXPECT_EQ(branch::resolve_branch_head(h, "x"), b);
  // A tag is a valid revision for git, but it does not count as a branch here.
  EXPECT_FALSE(branch::resolve_branch_head(h, "v1"));

  EXPECT_EQ(branch::set_active_branch(h, "none").error().message, "branch 'none' not found");
  ASSERT_TRUE(branch::set_active_branch(h, "x").ok());
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "HEAD"})), b);
  // symbolic-ref fails when HEAD holds a commit id directly, which shows that activation detached
  // HEAD and did not switch to a git branch.
  EXPECT_NE(git_in(r.path, {"symbolic-ref", "-q", "HEAD"}).code, 0);
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/heads/main"})), b);
  EXPECT_EQ(read(h.git_dir() / "agent/active"), "x");
  EXPECT_EQ(h.current_branch(), "x");

  // A blank file and an absent file mean different things. Blank gives an empty name and still
  // hides HEAD; absent makes the lookup fall back to HEAD.
  write(h.git_dir() / "agent/active", "  \n");
  EXPECT_EQ(branch::active_branch(h), "");
  EXPECT_EQ(h.current_branch(), "");
  fs::remove(h.git_dir() / "agent/active");
  EXPECT_FALSE(h.current_branch());  // HEAD is detached now
}

// The recorded parent comes first; without a usable record the answer is an ancestor, chosen by
// listing order and not by distance. For "c" that gives "a", although "top" sits at the second
// commit and is nearer.
TEST(Branch, StackedOnFallsBackToAncestry) {
  Repo r;
  std::string a = r.commit_file("f", "1\n", "one");
  std::string b = r.commit_file("f", "2\n", "two");
  std::string c = r.commit_file("f", "3\n", "three");
  auto h = r.open();
  for (auto [name, tip] : {std::pair{"a", a}, {"b", b}, {"c", c}, {"same", c}})
    ASSERT_TRUE(commit::set_reference(h, std::string("refs/agent/branches/") + name, oid(tip)).ok());
  ASSERT_TRUE(branch::create_branch(h, "top", "b").ok());
  EXPECT_EQ(*branch::stacked_on(h, "top"), "b");
  // Only the ref goes away; the record of "top" still names "b".
  ASSERT_TRUE(commit::delete_reference(h, "refs/agent/branches/b").ok());
  // The record no longer resolves: ancestry answers with the first ancestor in listing
  // order ("a"); "c" and "same" are descendants of "top", not ancestors.
  EXPECT_EQ(*branch::stacked_on(h, "top"), "a");
  // "same" shares c's tip and is never the answer for c.
  EXPECT_EQ(*branch::stacked_on(h, "c"), "a");
  // Having no parent is a successful, empty answer, both for the oldest branch and for a name that
  // does not exist.
  EXPECT_EQ(*branch::stacked_on(h, "a"), std::nullopt);
  EXPECT_EQ(*branch::stacked_on(h, "missing"), std::nullopt);
}

TEST(Merge, FindMergeBaseWalkOrder) {
  Repo r;
  std::string root = r.commit_file("f", "0\n", "root");
  std::string a1 = r.commit_file("f", "1\n", "a1");
  std::string a2 = r.commit_file("f", "2\n", "a2");
  auto h = r.open();
  // A commit counts as its own ancestor, so equal inputs return themselves, and a direct ancestor
  // is found from either side.
  struct Case {
    std::string a, b, want;
  } cases[] = {{a2, a2, a2}, {a2, a1, a1}, {a1, a2, a1}};
  for (const auto& c : cases)
    EXPECT_EQ(git::hex(**merge::find_merge_base(h, oid(c.a), oid(c.b))), c.want);
  // b is a merge whose last parent reaches root by another path: root is found first.
  git_ok(r.path, {"checkout", "-q", "-b", "side", root});
  // Adds a new file and leaves f alone, so the merge below has no conflict.
  std::string s = r.commit_file("g", "s\n", "side");
  git_ok(r.path, {"checkout", "-q", "-b", "m", a1});
  git_ok(r.path, {"merge", "-q", "--no-ff", "-m", "merge", "side"});
  std::string m = trimmed(git_ok(r.path, {"rev-parse", "HEAD"}));
  // The merge has the parents a1 and side. a1 is the nearer common ancestor of a2, but the walk
  // takes the last parent first and reaches root through side, so root is expected.
  EXPECT_EQ(git::hex(**merge::find_merge_base(h, oid(a2), oid(m))), root);
  (void)s;

  git_ok(r.path, {"checkout", "-q", "--orphan", "lone"});
  std::string lone = r.commit_file("h", "x\n", "lone");
  // Unrelated histories give an empty optional inside a successful result, not an error.
  EXPECT_FALSE(*merge::find_merge_base(h, oid(a2), oid(lone)));
  // With no common base, the tree of the first commit in the list is used.
  EXPECT_EQ(git::hex(*merge::lowest_merge_base_tree(h, {oid(a2), oid(lone)})),
            trimmed(git_ok(r.path, {"rev-parse", a2 + "^{tree}"})));
  std::string blob = trimmed(git_ok(r.path, {"rev-parse", "HEAD:h"}));
  EXPECT_EQ(merge::commit_parents(h, oid(blob)).error().message, "object " + blob + " is not a commit");
}

TEST(Merge, WorkspaceCommitOfCleanAndEqualStacks) {
  Repo r;
  std::string base = r.commit_file("a.txt", "a\n", "base");
  git_ok(r.path, {"checkout", "-q", "-b", "s1"});
  std::string s1 = r.commit_file("b.txt", "b\n", "s1");
  auto h = r.open();
  // "same" points at the base itself. It is still a stack with its own parent entry, so the base
  // id appears twice among the parents.
  auto out = merge::create_workspace_commit(h, oid(base), {{"s1", oid(s1)}, {"same", oid(base)}});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->stacks.size(), 2u);
  EXPECT_TRUE(out->conflicting.empty());
  std::string id = git::hex(out->commit);
  EXPECT_EQ(git_ok(r.path, {"log", "-1", "--format=%P%n%B", id}), base + " " + s1 + " " + base + "\nStackloom Workspace Commit\n");
  // The stored message has no final newline; the one in the log output above is added by git log.
  EXPECT_TRUE(git_ok(r.path, {"cat-file", "commit", id}).ends_with("\n\nStackloom Workspace Commit"));
  EXPECT_EQ(git_ok(r.path, {"ls-tree", "--name-only", id}), "a.txt\nb.txt\n");

  // Without stacks the commit has the base as its one parent and reuses the base tree.
  auto none = merge::create_workspace_commit(h, oid(base), {});
  EXPECT_EQ(trimmed(git_ok(r.path, {"log", "-1", "--format=%P %T", git::hex(none->commit)})),
            base + " " + trimmed(git_ok(r.path, {"rev-parse", base + "^{tree}"})));
  // Makes the workspace commit reachable from a ref before the repository check.
  git_ok(r.path, {"update-ref", "refs/keep/1", id});
  r.fsck();
}

TEST(Merge, TwoStacksOnTheSameLinesMatchGit) {
  Repo r;
  std::string base = r.commit_file("src/a.rs", "1\n2\n3\n4\n5\n", "base");
  git_ok(r.path, {"checkout", "-q", "-b", "s1"});
  std::string s1 = r.commit_file("src/a.rs", "1\nONE\n3\nX\n5\n", "s1");
  git_ok(r.path, {"checkout", "-q", "-b", "s2", base});
  std::string s2 = r.commit_file("src/a.rs", "1\nTWO\n3\nX\n5\n", "s2");
  auto h = r.open();
  auto out = merge::create_workspace_commit(h, oid(base), {{"s1", oid(s1)}, {"s2", oid(s2)}});
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_EQ(out->conflicting.size(), 1u);
  EXPECT_EQ(out->conflicting[0].name, "s2");
  ASSERT_EQ(out->stacks.size(), 1u);
  std::string id = git::hex(out->commit);
  // The conflicting stack is left out of the applied stacks but remains a parent of the commit.
  EXPECT_EQ(trimmed(git_ok(r.path, {"log", "-1", "--format=%P", id})), base + " " + s1 + " " + s2);

  // merge-tree exits with 1 on conflicts. It prints the id of the merged tree first, then the
  // conflicted paths, so the path is expected in the second line.
  auto mt = git_in(r.path, {"merge-tree", "--write-tree", "--name-only", s1, s2});
  EXPECT_EQ(mt.code, 1);
  auto lines = types::message_lines(mt.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "src/a.rs");

  write(r.path / "o.txt", git_ok(r.path, {"show", s1 + ":src/a.rs"}));
  write(r.path / "b.txt", git_ok(r.path, {"show", base + ":src/a.rs"}));
  write(r.path / "t.txt", git_ok(r.path, {"show", s2 + ":src/a.rs"}));
  auto want = git_ok(r.path, {"merge-file", "-p", "--ours", "o.txt", "b.txt", "t.txt"});
  EXPECT_EQ(git_ok(r.path, {"show", id + ":src/a.rs"}), want);
  EXPECT_EQ(want, "1\nONE\n3\nX\n5\n");

  // Stopping at the first conflict reports it without a merged tree.
  auto base_tree = oid(trimmed(git_ok(r.path, {"rev-parse", base + "^{tree}"})));
  auto t1 = oid(trimmed(git_ok(r.path, {"rev-parse", s1 + "^{tree}"})));
  auto t2 = oid(trimmed(git_ok(r.path, {"rev-parse", s2 + "^{tree}"})));
  auto stopped = ext::merge_trees(h, base_tree, t1, t2, true);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->has_conflicts());
  EXPECT_FALSE(stopped->index);
  // Without the early stop, the merge lists the conflicted paths.
  auto full = ext::merge_trees(h, base_tree, t1, t2, false);
  EXPECT_EQ(full->conflicts, std::vector<std::string>{"src/a.rs"});
  git_ok(r.path, {"update-ref", "refs/keep/1", id});
  r.fsck();
}

TEST(Merge, ListAgentBranchesSkipsSymbolicOnes) {
  Repo r;
  std::string a = r.commit_file("f", "1\n", "one");
  auto h = r.open();
  EXPECT_TRUE(merge::list_agent_branches(h)->empty());
  git_ok(r.path, {"update-ref", "refs/agent/branches/b", a});
  git_ok(r.path, {"update-ref", "refs/agent/branches/a/x", a});
  git_ok(r.path, {"symbolic-ref", "refs/agent/branches/sym", "refs/heads/main"});
  // Shares the prefix except for the final slash. It is listed, but under its full ref name
  // because there is no short name to cut out.
  git_ok(r.path, {"update-ref", "refs/agent/branchesx", a});
  auto list = merge::list_agent_branches(h).value();
  std::vector<std::string> names;
  for (auto& [n, t] : list) names.push_back(n);
  // The order follows the full ref names, not their creation: "b" was made before "a/x".
  EXPECT_EQ(names, (std::vector<std::string>{"a/x", "b", "refs/agent/branchesx"}));
}
