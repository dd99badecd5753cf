#include <algorithm>

#include "../agent_core/support.hpp"
#include "agent_core/types.hpp"
#include "git_internal/git_internal.hpp"
#include "status_oracle.hpp"

using namespace agent_core_test;
using git_internal_test::gits;
using git_internal_test::ours;

TEST(GitStatus, AgreesWithGitWhereTheIndexEqualsHead) {
  Repo r;
  write(r.path / ".gitignore", "*.log\nbuild/\n");
  write(r.path / "a.txt", "a\n");
  write(r.path / "del.txt", "d\n");
  write(r.path / "dir/b.txt", "b\n");
  write(r.path / "sub/.gitignore", "x.tmp\n");
  git_ok(r.path, {"add", "-A"});
  git_ok(r.path, {"commit", "-q", "-m", "base"});
  write(r.path / "a.txt", "changed\n");
  fs::remove(r.path / "del.txt");
  write(r.path / "new.txt", "n\n");
  write(r.path / "dir/deep/new2.txt", "n2\n");
  write(r.path / "x.log", "ignored\n");
  write(r.path / "build/out.o", "ignored\n");
  write(r.path / "sub/x.tmp", "ignored below sub\n");
  write(r.path / "x.tmp", "not ignored at the root\n");
  write(r.path / "nested/.git/HEAD", "ref: refs/heads/main\n");
  write(r.path / "nested/file", "listed as untracked\n");
  fs::create_directories(r.path / "empty/dir");

  auto j = git_internal::git_status(r.path.string());
  EXPECT_EQ(j["root"], r.path.string());
  auto want = gits(r.path);
  EXPECT_EQ(ours(j), want);

  // Scoped to a folder: untracked files outside drop out, a deleted file outside stays.
  auto scoped = git_internal::git_status((r.path / "dir").string());
  EXPECT_EQ(ours(scoped), (std::vector<std::string>{"? dir/deep/new2.txt", "D del.txt"}));
  // A file path reports the whole repository.
  EXPECT_EQ(ours(git_internal::git_status((r.path / "a.txt").string())), ours(j));
}

TEST(GitStatus, IntendedDifferencesFromGit) {
  Repo r;
  r.commit_file("kept.log", "tracked before the rule\n", "base");
  write(r.path / "staged.txt", "s\n");
  git_ok(r.path, {"add", "staged.txt"});
  write(r.path / ".gitignore", "*.log\n");
  auto j = git_internal::git_status(r.path.string());
  // The index is never read: a staged new file is untracked; a tracked file that a rule now
  // ignores is left out of the working tree's tree and so reads as deleted.
  EXPECT_EQ(ours(j), (std::vector<std::string>{"? .gitignore", "? staged.txt", "D kept.log"}));
  EXPECT_EQ(gits(r.path), (std::vector<std::string>{"? .gitignore", "A staged.txt"}));
}

TEST(GitStatus, AnswersWithoutARepositoryUnbornHeadAndNestedFolder) {
  auto empty = core::TempDir::create("git-status-none-").value();
  EXPECT_EQ(core::json::dump_compact(git_internal::git_status(empty.path().string())),
            R"({"ok":true,"repo":false,"root":"","status":[]})");

  Repo r;
  write(r.path / "a.txt", "a\n");
  auto unborn = git_internal::git_status(r.path.string());
  EXPECT_EQ(core::json::dump_compact(unborn["status"][0]),
            R"({"path":")" + (r.path / "a.txt").string() + R"(","rel":"a.txt","code":"?","folder":false})");
  EXPECT_EQ(core::json::dump_compact(unborn).rfind(R"({"ok":true,"repo":true,"root":)", 0), 0u);

  // A folder one level above a repository reports that repository.
  auto holder = core::TempDir::create("git-status-holder-").value();
  fs::path inner = fs::canonical(holder.path()) / "proj";
  fs::create_directories(inner);
  git_ok(inner, {"init", "-q", "-b", "main"});
  write(inner / "f.txt", "f\n");
  auto nested = git_internal::git_status(holder.path().string());
  EXPECT_EQ(nested["root"], inner.string());
  EXPECT_EQ(ours(nested), (std::vector<std::string>{"? f.txt"}));
}
