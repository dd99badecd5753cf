/*
 * Checks that a commit on a base branch replays the branches stacked on it, and that a branch
 * whose replay conflicts stays put. Two branches are made on one base and given commits, then the
 * base is committed to through the workspace call, which moves the dependents as part of its work.
 * Git reads back the result, and stack_branch is then called directly for the conflict, the no-op
 * and unknown names.
 */
#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/rebase.hpp"
#include "agent_core/workspace.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;

namespace {

// The tree git writes for the work tree as it stands.
git_oid tree_now(const Repo& r) {
  // write-tree reads the index, not the disk, so everything is staged first, deletions included.
  // The index stays staged afterwards.
  git_ok(r.path, {"add", "-A"});
  return oid(trimmed(git_ok(r.path, {"write-tree"})));
}

std::string change_id_of(const Repo& r, const std::string& rev) {
  return trimmed(git_ok(r.path, {"log", "-1", "--format=%(trailers:key=Change-Id,valueonly)", rev}));
}

}  // namespace

TEST(Stacking, CommitOnABaseReplaysItsDependents) {
  Repo r;
  r.commit_file("f.txt", "1\n2\n3\n", "base");
  auto h = r.open();
  ASSERT_TRUE(branch::create_branch(h, "base", std::nullopt).ok());
  ASSERT_TRUE(branch::create_branch(h, "feat", "base").ok());
  ASSERT_TRUE(branch::create_branch(h, "zclash", "base").ok());

  write(r.path / "a.txt", "a\n");
  std::string a = *commit::create_commit_on_branch(h, "feat", tree_now(r), "add a");
  write(r.path / "f.txt", "one\n2\n3\n");
  std::string b = *commit::create_commit_on_branch(h, "feat", tree_now(r), "change f");
  // Takes feat's files out of the index and the work tree; otherwise tree_now would carry them
  // into the zclash commit.
  git_ok(r.path, {"reset", "-q", "--hard", "main"});
  git_ok(r.path, {"clean", "-qfd"});
  // The base later adds g.txt with other text, so replaying this commit must conflict.
  write(r.path / "g.txt", "clash side\n");
  std::string clash = *commit::create_commit_on_branch(h, "zclash", tree_now(r), "zclash");
  git_ok(r.path, {"reset", "-q", "--hard", "main"});
  git_ok(r.path, {"clean", "-qfd"});

  // The base gains a commit of its own; the stacked branches follow it.
  write(r.path / "g.txt", "base side\n");
  auto moved = workspace::commit_worktree_to_branch(h, "base", "base moves", {});
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  std::string base_head = moved->commit;

  std::string log = git_ok(r.path, {"log", "--format=%H %P", "-3", "refs/agent/branches/feat"});
  auto lines = types::message_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  // Lines come newest first, each a 40-digit id, a space and the parent id, so the parent starts
  // at offset 41.
  std::string b2 = std::string(lines[0]).substr(0, 40), a2 = std::string(lines[1]).substr(0, 40);
  EXPECT_EQ(std::string(lines[0]).substr(41), a2);
  EXPECT_EQ(std::string(lines[1]).substr(41), base_head);
  EXPECT_EQ(std::string(lines[2]).substr(0, 40), base_head);
  // A new parent gives a new commit id, while the Change-Id has to survive the replay.
  EXPECT_NE(b2, b);
  EXPECT_EQ(change_id_of(r, b2), change_id_of(r, b));
  EXPECT_EQ(change_id_of(r, a2), change_id_of(r, a));
  EXPECT_EQ(git_ok(r.path, {"show", "refs/agent/branches/feat:f.txt"}), "one\n2\n3\n");
  EXPECT_EQ(git_ok(r.path, {"show", "refs/agent/branches/feat:g.txt"}), "base side\n");
  // The conflicting pick (listed after feat, so feat moved first) leaves its branch where it was.
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/agent/branches/zclash"})), clash);
  EXPECT_EQ(rebase::stack_branch(h, "zclash", "base").error().message, "cherry-pick of " + clash + " conflicted");

  // Already on top of its base: nothing moves.
  auto again = rebase::stack_branch(h, "feat", "base");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->new_head, b2);
  EXPECT_TRUE(again->rewritten.empty());
  EXPECT_EQ(rebase::stack_branch(h, "nope", "base").error().message, "branch 'nope' not found");
  EXPECT_EQ(rebase::stack_branch(h, "feat", "nope").error().message, "base branch 'nope' not found");
  r.fsck();
}
