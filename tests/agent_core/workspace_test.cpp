/*
 * These tests check how a working tree becomes git trees and commits, using real repositories and
 * the git command line as the reference. Each test writes files into a temporary repository, opens
 * it, and calls the tree-building, selection or commit functions. It then reads the result back
 * with plumbing commands such as ls-tree, cat-file and rev-parse. Expected failures are compared
 * by their full message, so rewording an error breaks a test here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "agent_core/commit.hpp"
#include "agent_core/tree.hpp"
#include "agent_core/workspace.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;
using types::DiffSpec;

namespace {
// The -r flag descends into subfolders, so one string holds the mode, type, id and full path of
// every blob and a whole tree can be compared at once.
std::string ls_tree(const fs::path& repo, const git_oid& tree) {
  return git_ok(repo, {"ls-tree", "-r", git::hex(tree)});
}
}  // namespace

TEST(WorktreeTree, EqualsGitWriteTreeOfPlainFiles) {
  Repo r;
  write(r.path / "a.txt", "a\n");
  write(r.path / "src/deep/b.rs", "fn b() {}\n");
  // An empty file has to get an entry, whereas the empty/dir folder made below must leave no
  // trace, because git trees hold no empty folders.
  write(r.path / "src/c", "");
  write(r.path / ".gitignore", "*.log\n");
  write(r.path / "x.log", "ignored\n");
  write(r.path / "nested/.git/HEAD", "not ours\n");
  write(r.path / "nested/kept.txt", "k\n");
  fs::create_directories(r.path / "empty/dir");
  auto h = r.open();
  auto tree = workspace::build_worktree_tree(h);
  ASSERT_TRUE(tree.ok()) << tree.error().message;

  // Git would treat nested as a repository of its own, so the reference tree is built in a copy
  // without nested/.git. Staging there also leaves the index of the repository under test alone.
  auto copy = core::TempDir::create("agent-core-copy-").value();
  fs::copy(r.path, copy.path(), fs::copy_options::recursive);
  fs::remove_all(copy.path() / "nested/.git");
  git_ok(copy.path(), {"add", "-A"});
  EXPECT_EQ(git::hex(*tree), trimmed(git_ok(copy.path(), {"write-tree"})));
  // The listing comes back in byte order of the full path, so src/c stands before src/deep/b.rs.
  // The ignored x.log is missing.
  EXPECT_EQ(*workspace::list_worktree_files(h),
            (std::vector<std::string>{".gitignore", "a.txt", "nested/kept.txt", "src/c", "src/deep/b.rs"}));
}

TEST(WorktreeTree, LinksModesSpecialFilesAndBareRepositories) {
  Repo r;
  write(r.path / "run.sh", "#!/bin/sh\n");
  fs::permissions(r.path / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("run.sh", r.path / "link");
  // A FIFO has no content to store, and opening one for reading can block, so the walk has to
  // recognise it by its file type.
  ASSERT_EQ(::mkfifo((r.path / "pipe").c_str(), 0600), 0);
  auto h = r.open();
  auto tree = workspace::build_worktree_tree(h);
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  // As git records them: the link's target as its blob, the owner's exec bit as 100755; the
  // FIFO is passed over.
  EXPECT_EQ(ls_tree(r.path, *tree), "120000 blob " + trimmed(git_ok(r.path, {"hash-object", "--stdin"}, "run.sh")) +
                                        "\tlink\n100755 blob " + trimmed(git_ok(r.path, {"hash-object", "run.sh"})) +
                                        "\trun.sh\n");
  EXPECT_EQ(*workspace::list_worktree_files(h), (std::vector<std::string>{"link", "run.sh"}));

  // With the empty tree as base both paths count as additions, which shows that a selection keeps
  // link and exec modes just as the whole-tree build does.
  auto sel = tree::create_tree(h, git::empty_tree_oid(), {DiffSpec{"run.sh", {}, {}}, DiffSpec{"link", {}, {}}});
  ASSERT_TRUE(sel.ok()) << sel.error().message;
  auto listing = ls_tree(r.path, *sel->new_tree);
  EXPECT_NE(listing.find("120000 blob"), std::string::npos);
  EXPECT_NE(listing.find("100755 blob"), std::string::npos);
  // The link's blob is its target text with no newline after it, not the content of run.sh.
  EXPECT_EQ(git_ok(r.path, {"cat-file", "-p", git::hex(*sel->new_tree) + ":link"}), "run.sh");
  // The whole-tree walk skips the FIFO silently, but naming it in a selection is an error.
  auto fifo = tree::create_tree(h, git::empty_tree_oid(), {DiffSpec{"pipe", {}, {}}});
  EXPECT_EQ(fifo.error().message, "path pipe is not a regular file");

  Repo bare(true);
  EXPECT_EQ(workspace::build_worktree_tree(bare.open()).error().message, "bare repository has no worktree");
  EXPECT_EQ(workspace::list_worktree_files(bare.open()).error().message, "bare repository has no worktree");

  // The pattern * also matches .gitignore itself, so nothing is left to record and the result has
  // to be git's well-known empty tree.
  Repo ignored;
  write(ignored.path / ".gitignore", "*\n");
  auto all_ignored = ignored.open();
  git_oid empty_built = *workspace::build_worktree_tree(all_ignored);
  EXPECT_TRUE(git_oid_equal(&empty_built, &git::empty_tree_oid()));
  EXPECT_TRUE(workspace::list_worktree_files(all_ignored)->empty());
}

TEST(SelectionTree, WholeFilesRenamesAndNothingChanged) {
  Repo r;
  r.commit_file("a.txt", "a\n", "base");
  auto h = r.open();
  git_oid base = ext::head_tree_id_or_empty(h);
  // Neither spec yields a change: a.txt equals the base, and gone is in neither the base nor the
  // working tree. The call still succeeds, with new_tree unset and both specs handed back as
  // rejected.
  auto same = tree::create_tree(h, base, {DiffSpec{"a.txt", {}, {}}, DiffSpec{"gone", {}, {}}});
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->new_tree);
  ASSERT_EQ(same->rejected_specs.size(), 2u);
  EXPECT_EQ(same->rejected_specs[0].first, tree::RejectionReason::NothingChanged);
  // An empty spec list is a different case from a list whose specs are all rejected: it returns
  // the base tree itself as new_tree.
  git_oid unchanged = *tree::create_tree(h, base, {})->new_tree;
  EXPECT_TRUE(git_oid_equal(&unchanged, &base));

  fs::rename(r.path / "a.txt", r.path / "b.txt");
  // The third field names the path the file had before. The old entry has to go, otherwise the
  // tree would hold both a.txt and b.txt.
  auto renamed = tree::create_tree(h, base, {DiffSpec{"b.txt", {}, std::string("a.txt")}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(git_ok(r.path, {"ls-tree", "--name-only", git::hex(*renamed->new_tree)}), "b.txt\n");
  // Once hunks are selected, the base text is looked up under the new path. The base only has
  // a.txt, so a rename combined with hunks fails.
  auto hunked = tree::create_tree(h, base, {DiffSpec{"b.txt", {{1, 0, 1, 1}}, std::string("a.txt")}});
  EXPECT_EQ(hunked.error().message, "path b.txt not found in base tree");
}

TEST(SelectionTree, HunkSelections) {
  Repo r;
  r.commit_file("f.txt", "1\n2\n3\n4\n5\n", "base");
  write(r.path / "f.txt", "1\n2\nx\ny\n4\n5\n");
  auto h = r.open();
  git_oid base = ext::head_tree_id_or_empty(h);
  // Each header reads old start, old count, new start, new count, and a 0,0 pair leaves that side
  // out. So {3,1,0,0} only deletes the 3, and {0,0,4,1} only inserts y, which lands before the
  // kept 3. In the last case {2,1,2,1} covers an unchanged line and adds nothing to the result.
  struct Case {
    std::vector<types::HunkHeader> sel;
    std::string want;
  } cases[] = {
      {{{3, 1, 3, 2}}, "1\n2\nx\ny\n4\n5\n"},
      {{{3, 1, 0, 0}}, "1\n2\n4\n5\n"},
      {{{0, 0, 4, 1}}, "1\n2\ny\n3\n4\n5\n"},
      {{{2, 1, 2, 1}, {3, 1, 3, 2}}, "1\n2\nx\ny\n4\n5\n"},
  };
  for (const auto& c : cases) {
    auto out = tree::create_tree(h, base, {DiffSpec{"f.txt", c.sel, {}}});
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->new_tree);
    EXPECT_EQ(git_ok(r.path, {"cat-file", "-p", git::hex(*out->new_tree) + ":f.txt"}), c.want);
  }
  auto nomatch = tree::create_tree(h, base, {DiffSpec{"f.txt", {{1, 1, 1, 1}}, {}}});
  EXPECT_FALSE(nomatch->new_tree);

  write(r.path / "f.txt", "1\n2\nx\ny\n5\n");
  auto overlap = tree::create_tree(h, base, {DiffSpec{"f.txt", {{3, 2, 0, 0}, {4, 1, 0, 0}}, {}}});
  EXPECT_EQ(overlap.error().message,
            "failed to apply hunks: `old_skips = start(4) - cursor(5)` must be >= 0, hunk = HunkHeader(\"-4,1\", \"+3,0\")");
}

TEST(SelectionTree, PathsOutsideTheWorkTreeAreRefusedBeforeReading) {
  Repo r;
  r.commit_file("a.txt", "a\n", "base");
  auto outside = core::TempDir::create("agent-core-outside-").value();
  write(outside.path() / "secret", "s\n");
  fs::create_directory_symlink(outside.path(), r.path / "out");
  auto h = r.open();
  git_oid base = ext::head_tree_id_or_empty(h);
  // Four ways out: an absolute path, a leading dot-dot, a dot-dot that climbs past the root after
  // a folder name, and a linked folder whose path text looks harmless.
  for (std::string p : {(outside.path() / "secret").string(), std::string("../secret"), std::string("a/../../secret"),
                        std::string("out/secret")}) {
    auto t = tree::create_tree(h, base, {DiffSpec{p, {}, {}}});
    ASSERT_FALSE(t.ok()) << p;
    EXPECT_EQ(t.error().message, "path " + p + " is outside the working tree");
  }
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, h.raw()), 0);
  git_oid secret_blob;
  // git_odb_hash computes the id without storing anything, so the lookup below shows whether a
  // refused call had already written the file's content as a blob.
  git_odb_hash(&secret_blob, "s\n", 2, GIT_OBJECT_BLOB);
  EXPECT_EQ(git_odb_exists(odb, &secret_blob), 0);
  git_odb_free(odb);
}

TEST(CommitWorktree, CommitsSelectionsAndWholeTrees) {
  Repo r;
  r.commit_file("a.txt", "a\n", "base");
  write(r.path / ".gitignore", "*.tmp\n");
  write(r.path / "b.txt", "b\n");
  write(r.path / "junk.tmp", "j\n");
  auto h = r.open();
  // A selection with no effect is an error here, although tree::create_tree reports the same
  // situation as a success without a tree.
  EXPECT_EQ(workspace::commit_worktree_to_branch(h, "main", "none", {DiffSpec{"a.txt", {}, {}}}).error().message,
            "no changes to commit");
  // Naming b.txt twice must list it once. The new .gitignore was not selected, so it stays out of
  // this commit.
  auto sel = workspace::commit_worktree_to_branch(h, "main", "add b", {DiffSpec{"b.txt", {}, {}}, DiffSpec{"b.txt", {}, {}}});
  ASSERT_TRUE(sel.ok()) << sel.error().message;
  EXPECT_EQ(sel->files, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(sel->branch, "main");
  EXPECT_EQ(git_ok(r.path, {"ls-tree", "--name-only", sel->commit}), "a.txt\nb.txt\n");

  // An empty list means the whole working tree here, unlike in create_tree, where it gives back
  // the base. The ignored junk.tmp is still left out.
  auto all = workspace::commit_worktree_to_branch(h, "main", "all", {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->files, (std::vector<std::string>{".gitignore", "a.txt", "b.txt"}));
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/agent/branches/main^"})), sel->commit);
  // Nothing has changed since the last commit, yet a whole-tree commit succeeds and carries the
  // same tree.
  auto again = workspace::commit_worktree_to_branch(h, "main", "again", {});
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", again->commit + "^{tree}"})),
            trimmed(git_ok(r.path, {"rev-parse", all->commit + "^{tree}"})));
  // The three newest commits are the ones made above. Their Change-Id values must hold twelve
  // dashes together, four for each, and a commit without the trailer would add none.
  auto ids = git_ok(r.path, {"log", "--format=%(trailers:key=Change-Id,valueonly)", "-3", "refs/agent/branches/main"});
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '-'), 12) << ids;
  r.fsck();
}

TEST(CommitWorktree, CheckoutsOfTheWorkspaceAndOfABranch) {
  Repo r;
  std::string a = r.commit_file("a.txt", "a\n", "base");
  auto h = r.open();
  EXPECT_EQ(workspace::checkout_workspace(h).error().message, "no workspace commit exists; create one first");
  git_ok(r.path, {"symbolic-ref", "refs/agent/workspace", "refs/heads/main"});
  EXPECT_EQ(workspace::checkout_workspace(h).error().message, "workspace reference is symbolic");
  // This also replaces the symbolic reference set above; otherwise the checkout further down would
  // be refused again.
  ASSERT_TRUE(workspace::advance_workspace(h, oid(a)).ok());
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/agent/workspace"})), a);
  write(r.path / "a.txt", "edited\n");
  // Checking out overwrites the uncommitted edit instead of stopping at it. Switching to a branch
  // below does the same.
  ASSERT_TRUE(workspace::checkout_workspace(h).ok());
  EXPECT_EQ(read(r.path / "a.txt"), "a\n");
  EXPECT_EQ(workspace::switch_branch(h, "nope").error().message, "branch 'nope' not found");
  write(r.path / "a.txt", "edited\n");
  auto sw = workspace::switch_branch(h, "main");
  ASSERT_TRUE(sw.ok()) << sw.error().message;
  EXPECT_EQ(read(r.path / "a.txt"), "a\n");
}
