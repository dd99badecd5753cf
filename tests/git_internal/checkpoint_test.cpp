/*
 * Checks how a repository is found, created, committed to and restored. Lookup climbs from a file
 * or a missing path to the repository that holds it, whereas commit_all and ensure_repo create one
 * at the very folder they are given. restore_commit follows the lookup rule and creates nothing.
 */
#include "../agent_core/support.hpp"
#include "git_internal/git_internal.hpp"

using namespace agent_core_test;

TEST(OpenRepo, FilesMissingPathsAndNestedChildren) {
  Repo r;
  write(r.path / "f.txt", "f\n");
  EXPECT_EQ(git_internal::open_repo_at(r.path / "f.txt")->root(), r.path);
  EXPECT_EQ(git_internal::open_repo_at(r.path / "not-there")->root(), r.path);

  auto holder = core::TempDir::create("git-nested-").value();
  // Made canonical because root() is compared path by path, and the temporary directory may be
  // reached through a symlink.
  fs::path base = fs::canonical(holder.path());
  // b is created before a, so the expected result below shows that creation order does not decide.
  for (const char* n : {"b", "a"}) {
    fs::create_directories(base / n);
    git_ok(base / n, {"init", "-q"});
  }
  // Plain lookup does not search downwards; only open_nested_repo_at looks into child folders.
  EXPECT_FALSE(git_internal::open_repo_at(base).has_value());
  EXPECT_EQ(git_internal::open_nested_repo_at(base)->root(), base / "a");
}

TEST(Checkpoint, CommitAllTwiceAndEnsureRepoPlaces) {
  auto tmp = core::TempDir::create("git-checkpoint-").value();
  fs::path folder = fs::canonical(tmp.path()) / "skill";
  // The message is checked before the disk is touched, so a blank one leaves the folder uncreated.
  EXPECT_EQ(git_internal::commit_all(folder, "   ").error().message, "commit message is empty");
  EXPECT_FALSE(fs::exists(folder));
  write(folder / "SKILL.md", "v1\n");
  auto first = git_internal::commit_all(folder, "checkpoint: before generating x");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The result has two levels: ok() tells whether the call worked, and has_value() whether there
  // was anything to commit. The repeat below, with nothing changed, succeeds without a commit id.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(read(folder / ".gitignore"), "env/\n*.log\n");
  // The commit lands on the agent ref named after the default branch. The double star unwraps the
  // result and then the optional.
  EXPECT_EQ(trimmed(git_ok(folder, {"rev-parse", "refs/agent/branches/" + git_internal::ensure_repo(folder)->default_branch()})),
            **first);
  auto second = git_internal::commit_all(folder, "again");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  // A sub-folder of a repository gets a repository of its own.
  fs::create_directories(folder / "inner");
  auto inner = git_internal::ensure_repo(folder / "inner");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->root(), folder / "inner");
}

TEST(Restore, ResolvesCapitalShortIdsKeepsUntrackedAndCreatesNothing) {
  Repo r;
  auto old = r.commit_file("a.txt", "old\n", "one");
  r.commit_file("a.txt", "new\n", "two");
  write(r.path / "notes.txt", "mine\n");
  fs::create_directories(r.path / "sub");
  std::string upper = old.substr(0, 8);
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Restoring from a sub-folder works on the repository that holds it.
  ASSERT_TRUE(git_internal::restore_commit(r.path / "sub", upper).ok());
  EXPECT_EQ(read(r.path / "a.txt"), "old\n");
  EXPECT_EQ(read(r.path / "notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(r.path / "sub/.git"));
  EXPECT_FALSE(fs::exists(r.path / "sub/.gitignore"));
  EXPECT_FALSE(fs::exists(r.path / ".gitignore"));

  struct Case {
    std::string text, error;
  } cases[] = {
      {"  ", "commit id is empty"},
      {"nothing-like-this", "cannot resolve commit 'nothing-like-this'"},
  };
  std::string tree = trimmed(git_ok(r.path, {"rev-parse", "HEAD^{tree}"}));
  // A tree id does resolve, so it gets its own message instead of "cannot resolve".
  EXPECT_EQ(git_internal::restore_commit(r.path, tree).error().message, "'" + tree + "' is not a commit");
  for (const auto& c : cases) EXPECT_EQ(git_internal::restore_commit(r.path, c.text).error().message, c.error);
  auto none = core::TempDir::create("git-restore-none-").value();
  EXPECT_EQ(git_internal::restore_commit(none.path(), old).error().message, "not a git repository");
  EXPECT_FALSE(fs::exists(none.path() / ".git"));
}
