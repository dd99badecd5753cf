/*
 * Drives git_stash on real repositories and checks the file bytes, the list in
 * agent/stash/stack.json and the references under refs/agent/stash. One test takes two snapshots
 * through garbage collection and pops the newer one. The other damages the list file, then blocks
 * its replacement, to show that a failed push leaves the user's edit alone.
 */
#include "../agent_core/support.hpp"
#include "git_internal/git_internal.hpp"

using namespace agent_core_test;

TEST(Stash, TwoPushesSurviveGcAndPopRestoresTheSecondByteForByte) {
  Repo r;
  r.commit_file("a.txt", "base\n", "base");
  std::string p = r.path.string();
  EXPECT_EQ(git_internal::git_stash(p, "push", std::nullopt)["message"], "nothing to stash — working tree clean");

  write(r.path / "a.txt", "first\n");
  // An empty op acts as a push, and a blank message is replaced by "stash".
  auto one = git_internal::git_stash(p, "", std::string("  "));
  ASSERT_EQ(one["pushed"], true) << one.dump();
  EXPECT_EQ(one["stash"]["message"], "stash");
  EXPECT_EQ(read(r.path / "a.txt"), "base\n");
  // The explicit length keeps what follows the embedded NUL; a string built from the bare literal
  // would end there.
  write(r.path / "a.txt", std::string("second \xff\x00 bytes\n", 15));
  write(r.path / "extra.txt", "untracked\n");
  auto two = git_internal::git_stash(p, "push", std::string("work"));
  ASSERT_EQ(two["pushed"], true);
  EXPECT_EQ(read(r.path / "a.txt"), "base\n");

  // Nothing but the list and the stash references point at the snapshots.
  git_ok(r.path, {"gc", "-q", "--prune=now"});
  r.fsck();
  // Removed first, so that its return can only come from the popped snapshot.
  fs::remove(r.path / "extra.txt");
  // The op is accepted with blanks around it and in upper case.
  auto popped = git_internal::git_stash(p, "  POP ", std::nullopt);
  ASSERT_EQ(popped["popped"], true) << popped.dump();
  EXPECT_EQ(read(r.path / "a.txt"), std::string("second \xff\x00 bytes\n", 15));
  EXPECT_EQ(read(r.path / "extra.txt"), "untracked\n");
  auto list = git_internal::git_stash(p, "list", std::nullopt);
  ASSERT_EQ(list["stashes"].size(), 1u);
  EXPECT_EQ(list["stashes"][0]["id"], one["stash"]["id"]);
  // Popping deletes the reference of the popped entry alone: the first one still resolves, the
  // second no longer does.
  EXPECT_EQ(git_in(r.path, {"rev-parse", "--verify", "-q", "refs/agent/stash/" + one["stash"]["id"].get<std::string>()}).code, 0);
  EXPECT_NE(git_in(r.path, {"rev-parse", "--verify", "-q", "refs/agent/stash/" + two["stash"]["id"].get<std::string>()}).code, 0);
  EXPECT_EQ(read(r.open().git_dir() / "agent/stash/stack.json").substr(0, 4), "[\n  ");

  EXPECT_EQ(git_internal::git_stash(p, "drop", std::nullopt)["error"], "unknown stash op 'drop' — use push, pop, or list");
  auto none = core::TempDir::create("stash-none-").value();
  EXPECT_EQ(git_internal::git_stash(none.path().string(), "list", std::nullopt)["error"],
            "not a git repository — call git_init first");
}

TEST(Stash, TornListReadsEmptyAndAFailedListWriteResetsNothing) {
  Repo r;
  r.commit_file("a.txt", "base\n", "base");
  std::string p = r.path.string();
  fs::path dir = r.open().git_dir() / "agent/stash";
  // An unreadable list counts as an empty one, so pop gives the ordinary "no entries" answer.
  write(dir / "stack.json", "[{\"id\":");  // a torn file
  EXPECT_EQ(git_internal::git_stash(p, "pop", std::nullopt)["error"], "no stash entries — nothing to pop");

  // The list cannot be replaced (a folder stands in its place): the push fails, the work stays
  // on disk and no stash reference is left behind.
  fs::remove(dir / "stack.json");
  write(dir / "stack.json/blocker", "x");
  write(r.path / "a.txt", "precious\n");
  auto push = git_internal::git_stash(p, "push", std::nullopt);
  EXPECT_EQ(push["ok"], false);
  EXPECT_EQ(read(r.path / "a.txt"), "precious\n");
  EXPECT_EQ(git_ok(r.path, {"for-each-ref", "refs/agent/stash"}), "");
}
