// The user's files through the git operations: executables and symbolic links as git keeps
// them, uncommitted work that checkout and stash refuse to write over, stat data that never
// hides a change, and paths that reach the repository through a linked folder. git itself is
// the oracle throughout.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "../agent_core/support.hpp"
#include "agent_core/types.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"
#include "status_oracle.hpp"

using namespace agent_core_test;
using git_internal_test::gits;
using git_internal_test::ours;

namespace {

// Looks at the owner's execute bit alone. symlink_status examines a link itself, so a link is not
// judged by its target.
bool executable(const fs::path& p) {
  return (fs::symlink_status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Every file of the work tree dated an hour back, as files are that nobody touched lately.
void age_files(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Git's own files keep their times: the walk neither dates .git nor descends into it.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Access and modification time both go back 3600 seconds. AT_SYMLINK_NOFOLLOW dates a link
    // itself instead of the file it points to. The inode's change time cannot be set this way; the
    // call moves it to the present.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// A repository holding a link, a script and two plain files in one commit.
struct ToolsRepo : Repo {
  // The execute bit and the link are in place before `add`, so git records script.sh as 100755 and
  // link as 120000. Tests that look for a mode change depend on that starting point.
  ToolsRepo() {
    write(path / "a.txt", "a\n");
    write(path / "b.txt", "b\n");
    write(path / "script.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(path / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("a.txt", path / "link");
    git_ok(path, {"add", "-A"});
    git_ok(path, {"commit", "-q", "-m", "base"});
  }
};

}  // namespace

// Each case gets a fresh repository and one change. Our status must match git's, and the diff
// against HEAD must name the same files as the status.
TEST(UsersFiles, StatusAndFolderDiffAgreeWithGitOnModesAndLinks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}},
      {"exec bit cleared", [](const fs::path& p) { fs::permissions(p / "script.sh", fs::perms::owner_exec, fs::perm_options::remove); }},
      {"link retargeted", [](const fs::path& p) { fs::remove(p / "link"); fs::create_symlink("b.txt", p / "link"); }},
      {"link became a file", [](const fs::path& p) { fs::remove(p / "link"); write(p / "link", "a.txt"); }},
      {"plain file made executable", [](const fs::path& p) { fs::permissions(p / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"new link and script", [](const fs::path& p) {
         // The target does not exist, so a check that followed the link would take it for a
         // missing file.
         fs::create_symlink("missing-target", p / "dangling");
         write(p / "run.sh", "x\n");
         fs::permissions(p / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolsRepo r;
    c.change(r.path);
    auto status = git_internal::git_status(r.path.string());
    EXPECT_EQ(ours(status), gits(r.path));
    auto diff = git_internal::git_diff(r.path.string(), "HEAD");
    std::vector<std::string> files;
    for (const auto& f : diff["files"]) files.push_back(f.get<std::string>());
    std::sort(files.begin(), files.end());
    std::vector<std::string> want;
    // A line is a one-letter code, a space and the path, so dropping two characters turns "M
    // script.sh" into "script.sh".
    for (const auto& line : ours(status)) want.push_back(line.substr(2));
    // `want` is still in order of code, then path, while `files` is in order of path. They can be
    // compared because no case here mixes codes; "D z" and "M a" would give z before a.
    EXPECT_EQ(files, want);
  }
}

TEST(UsersFiles, RememberedStatDataNeverHidesAChange) {
  ToolsRepo r;
  // Each file is 12 bytes long, and contents repeat every ten files: f3 and f13 both hold "same
  // size 3".
  for (int i = 0; i < 20; ++i) write(r.path / ("many/f" + std::to_string(i)), "same size " + std::to_string(i % 10) + "\n");
  git_ok(r.path, {"add", "-A"});
  git_ok(r.path, {"commit", "-q", "-m", "many"});
  // Has to come before the first status, because dating the files also moves their change times,
  // and the next steps need remembered data that matches what is on disk.
  age_files(r.path);
  ASSERT_TRUE(ours(git_internal::git_status(r.path.string())).empty());  // fills the remembered stat data
  ASSERT_TRUE(fs::exists(r.open().git_dir() / "agent" / "stat-cache"));

  // Same size, and the old modification time put back: the inode's change time still tells.
  struct stat before;
  // Taken before the write, which would replace the modification time that is put back below.
  ASSERT_EQ(::stat((r.path / "many/f3").c_str(), &before), 0);
  write(r.path / "many/f3", "SAME SIZE 3\n");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (r.path / "many/f3").c_str(), times, 0);
  // Two more kinds of change: b.txt keeps its size but gets new content and a new time, while
  // many/f5 keeps its content and changes only its mode.
  write(r.path / "b.txt", "B\n");
  fs::permissions(r.path / "many/f5", fs::perms::owner_exec, fs::perm_options::add);
  auto status = git_internal::git_status(r.path.string());
  EXPECT_EQ(ours(status), gits(r.path));
  // Spelling out the three paths keeps the comparison with git from passing on two answers that
  // miss the same change.
  EXPECT_EQ(ours(status), (std::vector<std::string>{"M b.txt", "M many/f3", "M many/f5"}));
  // The same answer again, now from the remembered data of the rest.
  EXPECT_EQ(ours(git_internal::git_status(r.path.string())), ours(status));
}

TEST(UsersFiles, CheckoutAndStashRefuseToWriteOverUncommittedWork) {
  struct Case {
    const char* what;
    std::function<core::json::Json(const std::string&)> run;
  };
  // Each operation would bring in a b.txt holding "other", the checkout from the branch and the
  // other two from the stash.
  const Case cases[] = {
      {"checkout", [](const std::string& p) { return git_internal::git_checkout(p, "other", false, std::nullopt); }},
      {"stash apply", [](const std::string& p) { return git_internal::git_stash(p, "apply", std::nullopt); }},
      {"stash pop", [](const std::string& p) { return git_internal::git_stash(p, "pop", std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolsRepo r;
    const std::string p = r.path.string();
    // A branch and a stash that both hold another b.txt.
    ASSERT_EQ(git_internal::git_branch(p, std::string("other"), std::nullopt)["ok"], true);
    write(r.path / "b.txt", "other\n");
    auto opened = r.open();
    // The commit goes to the branch and leaves b.txt modified on disk, so the push that follows
    // still has something to stash. The push then puts b.txt back to "b", the state both attempts
    // start from.
    ASSERT_TRUE(agent_core::workspace::commit_worktree_to_branch(opened, "other", "other b", {}).ok());
    ASSERT_EQ(git_internal::git_stash(p, "push", std::nullopt)["pushed"], true);
    ASSERT_EQ(read(r.path / "b.txt"), "b\n");

    write(r.path / "b.txt", "my uncommitted edit\n");
    auto refused = c.run(p);
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("uncommitted changes would be overwritten: b.txt"), std::string::npos)
        << refused.dump();
    EXPECT_EQ(read(r.path / "b.txt"), "my uncommitted edit\n");
    // A refused pop must not use up its entry, or the stashed work would be lost without having
    // been restored.
    EXPECT_EQ(git_internal::git_stash(p, "list", std::nullopt)["stashes"].size(), 1u);

    // A clean tree goes, and an untracked file the other side lacks stays.
    write(r.path / "b.txt", "b\n");
    write(r.path / "mine.txt", "mine\n");
    // The same operation as before, now accepted because b.txt matches its committed content
    // again.
    EXPECT_EQ(c.run(p)["ok"], true);
    EXPECT_EQ(read(r.path / "b.txt"), "other\n");
    EXPECT_EQ(read(r.path / "mine.txt"), "mine\n");
  }
}

TEST(UsersFiles, LinksAndScriptsSurviveCommitAndCheckoutAndOldBranchesStillCheckOut) {
  ToolsRepo r;
  const std::string p = r.path.string();
  auto opened = r.open();
  write(r.path / "c.txt", "c\n");
  ASSERT_TRUE(agent_core::workspace::commit_worktree_to_branch(opened, "main", "agent work", {}).ok());
  // ls-tree prints entries in path order with the mode first. link sorts before script.sh, so the
  // first six characters are the link's mode, 120000 for a symbolic link.
  EXPECT_EQ(git_ok(r.path, {"ls-tree", "refs/agent/branches/main", "link", "script.sh"}).substr(0, 6), "120000");
  EXPECT_NE(git_ok(r.path, {"ls-tree", "refs/agent/branches/main", "script.sh"}).find("100755"), std::string::npos);

  // A branch written by an older build: every entry 100644, the link's target as text.
  std::string listing;
  for (const char* f : {"a.txt", "b.txt", "link", "script.sh"}) {
    std::string line = git_ok(r.path, {"ls-tree", "HEAD", f});
    // Only the six-digit mode is swapped: "100755 blob ..." becomes "100644 blob ..." with the
    // same object. For the link that object already holds its target as text.
    listing += "100644" + line.substr(6);
  }
  std::string tree = trimmed(git_ok(r.path, {"mktree"}, listing));
  std::string old = trimmed(git_ok(r.path, {"commit-tree", tree, "-m", "old agent commit"}));
  // The branch exists only under refs/agent/branches, so the checkout of "old" has to find it
  // there.
  git_ok(r.path, {"update-ref", "refs/agent/branches/old", old});

  auto to_old = git_internal::git_checkout(p, "old", false, std::nullopt);
  ASSERT_EQ(to_old["ok"], true) << to_old.dump();
  EXPECT_FALSE(fs::is_symlink(r.path / "link"));
  EXPECT_EQ(read(r.path / "link"), "a.txt");
  EXPECT_FALSE(executable(r.path / "script.sh"));
  // c.txt belongs to the "agent work" commit and is absent from the old tree, so the checkout
  // removes it.
  EXPECT_FALSE(fs::exists(r.path / "c.txt"));

  auto back = git_internal::git_checkout(p, "main", false, std::nullopt);
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_TRUE(fs::is_symlink(r.path / "link"));
  EXPECT_EQ(fs::read_symlink(r.path / "link"), "a.txt");
  EXPECT_TRUE(executable(r.path / "script.sh"));
  // c.txt came only with the "agent work" commit, so its return shows which commit "main" led to.
  EXPECT_EQ(read(r.path / "c.txt"), "c\n");
  // git reads the work tree as the commit: nothing differs.
  git_ok(r.path, {"read-tree", "refs/agent/branches/main"});
  EXPECT_EQ(git_ok(r.path, {"diff", "--name-status"}), "");
  r.fsck();
}

TEST(UsersFiles, LogAndDiffOfAPathReachedThroughALinkedFolder) {
  ToolsRepo r;
  r.commit_file("a.txt", "a2\n", "second");
  auto outside = core::TempDir::create("linked-").value();
  // The link sits in another temporary directory, so the path's text does not start with the
  // repository's root and has to be resolved before a.txt can be found inside it.
  fs::path via = outside.path() / "repo_link";
  fs::create_directory_symlink(r.path, via);
  auto log = git_internal::git_log((via / "a.txt").string());
  std::vector<std::string> hashes;
  for (const auto& c : log["commits"]) hashes.push_back(c["hash"]);
  // One full hash per line, newest first. Neither list is sorted, so the order is checked along
  // with the content.
  std::string want = git_ok(r.path, {"log", "--format=%H", "--", "a.txt"});
  std::vector<std::string> wanted;
  for (auto l : agent_core::types::message_lines(want))
    if (!l.empty()) wanted.emplace_back(l);
  EXPECT_EQ(hashes, wanted);
  // Both commits touched a.txt; the count also rules out two empty lists being equal.
  ASSERT_EQ(hashes.size(), 2u);

  write(r.path / "a.txt", "a3\n");
  auto d = git_internal::file_diff((via / "a.txt").string(), "HEAD");
  // The original side is the committed text, and the edit on disk appears as an added line.
  EXPECT_EQ(d.original, "a2\n");
  EXPECT_NE(d.diff.find("+a3"), std::string::npos) << d.diff;
}
