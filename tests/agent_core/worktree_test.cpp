/*
 * Follows a separate worktree through its life: creation at a start commit, commits on its own
 * branch, a merge into an agent branch and removal. All steps work on one repository and are tied
 * together by the worktree id, which names both the folder under .git/worktrees and the refs under
 * refs/agent/worktrees. Git itself is asked whether the worktree, the parents and the merged files
 * are right.
 */
#include "agent_core/worktree.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;

TEST(SubagentWorktree, GitSeesItCommitsMergeCleanlyAndRemovalStaysInside) {
  Repo r;
  std::string start = r.commit_file("a.txt", "1\n2\n3\n", "base");
  auto h = r.open();
  auto holder = core::TempDir::create("agent-core-wt-").value();
  fs::path dir = fs::canonical(holder.path()) / "subagents" / "p-1";

  for (const char* bad : {"", "a/b", "a\\b", "x..y"})
    EXPECT_EQ(worktree::create_worktree(h, bad, dir, start).error().message, "invalid worktree id '" + std::string(bad) + "'");
  // A bad id has to be refused before any folder is made.
  EXPECT_FALSE(fs::exists(dir));
  auto made = worktree::create_worktree(h, "p-1", dir, start);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->path, dir.string());
  EXPECT_EQ(read(dir / "a.txt"), "1\n2\n3\n");
  std::string listing = git_ok(r.path, {"worktree", "list", "--porcelain"});
  EXPECT_NE(listing.find("worktree " + dir.string() + "\nHEAD " + start + "\ndetached"), std::string::npos) << listing;
  EXPECT_EQ(worktree::create_worktree(h, "p-2", dir, start).error().message,
            "refusing to create worktree over existing directory " + dir.string());

  write(dir / "b.txt", "new\n");
  auto c1 = worktree::commit_worktree(dir, "p-1", "work", "subagent: task");
  ASSERT_TRUE(c1.ok()) << c1.error().message;
  // A path inside the worktree is enough to find it, even that of a file. Nothing changed since
  // c1, but a new commit on top of it is still made.
  auto c2 = worktree::commit_worktree(dir / "b.txt", "p-1", "work", "again");
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", *c2 + "^"})), *c1);
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", *c1 + "^"})), start);

  // Main now has a commit the worktree lacks, so the merge must bring both sides together: b.txt
  // from one and the fourth line of a.txt from the other.
  r.commit_file("a.txt", "1\n2\n3\n4\n", "main moves");
  auto merged = worktree::merge_worktree_branch(h, "p-1", "work", "main", "merge subagent p-1 (task)");
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(git_ok(r.path, {"show", "refs/agent/branches/main:b.txt"}), "new\n");
  EXPECT_EQ(git_ok(r.path, {"show", "refs/agent/branches/main:a.txt"}), "1\n2\n3\n4\n");
  r.fsck();
  EXPECT_EQ(worktree::merge_worktree_branch(h, "p-9", "work", "main", "m").error().message,
            "worktree branch 'refs/agent/worktrees/p-9/branches/work' not found");

  // Ids create_worktree refuses remove nothing, even when they name real folders.
  fs::create_directories(h.git_dir() / "keep");
  // Seen from .git/worktrees, the id ../keep leads to this folder, and its gitdir file points at
  // precious. A removal that followed it would delete both.
  write(h.git_dir() / "keep/gitdir", (holder.path() / "precious/.git").string() + "\n");
  write(holder.path() / "precious/file", "x");
  EXPECT_FALSE(worktree::remove_worktree(h, "../keep").ok());
  EXPECT_TRUE(fs::exists(holder.path() / "precious/file"));
  EXPECT_TRUE(fs::exists(h.git_dir() / "keep"));

  ASSERT_TRUE(worktree::remove_worktree(h, "p-1").ok());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(h.git_dir() / "worktrees/p-1"));
  // Removing a valid id that has no worktree succeeds, so a caller can repeat the removal.
  EXPECT_TRUE(worktree::remove_worktree(h, "never-made").ok());
}
