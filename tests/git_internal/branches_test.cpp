/*
 * Checks listing, creating and checking out branches in real repositories prepared with the git
 * command. git_branch makes agent branches while the git command makes local ones, and the listing
 * merges both sets. Answers are JSON, with failures in an "error" member, so the tests compare
 * either whole dumps or single members.
 */
#include "../agent_core/support.hpp"
#include "git_internal/git_internal.hpp"

using namespace agent_core_test;

TEST(GitBranches, ListsAgentOverLocalBranchesWithSegments) {
  Repo r;
  std::string base = r.commit_file("a.txt", "a\n", "base");
  std::string tip = r.commit_file("a.txt", "b\n", "tip");
  // This local x points at base, while the agent branch x created below starts at HEAD, so the
  // commit shown in the list tells which of the two was taken.
  git_ok(r.path, {"branch", "x", base});
  git_ok(r.path, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  std::string p = r.path.string();
  // The name is trimmed, and a base of nothing but blanks counts as no base, hence the null.
  auto created = git_internal::git_branch(p, std::string(" x "), std::string("  "));
  EXPECT_EQ(core::json::dump_compact(created), R"({"ok":true,"created":"x","stacked_on":null})");
  auto stacked = git_internal::git_branch(p, std::string("y"), std::string("x"));
  EXPECT_EQ(core::json::dump_compact(stacked), R"({"ok":true,"created":"y","stacked_on":"x"})");
  EXPECT_EQ(git_internal::git_branch(p, std::string("  "), std::nullopt)["error"], "branch name is empty");

  auto list = git_internal::git_branches(p);
  std::string names;
  for (const auto& b : list["branches"]) names += b["name"].get<std::string>() + "@" + b["head"].get<std::string>().substr(0, 7) + " ";
  // The agent branch x (at HEAD) hides the local branch x (at base); the symbolic alias is left out.
  EXPECT_EQ(names, "x@" + tip.substr(0, 7) + " y@" + tip.substr(0, 7) + " main@" + tip.substr(0, 7) + " ");
  EXPECT_EQ(list["branches"][1]["stacked_on"], "x");
  // The listed branches share one tip, so there is a single segment, named after the first of
  // them. Its commit at index 1 is base, the parent of tip.
  ASSERT_EQ(list["segments"].size(), 1u);
  EXPECT_EQ(list["segments"][0]["ref"], "x");
  EXPECT_EQ(list["segments"][0]["commits"][1]["id"], base);
  // Without a name, git_branch creates nothing and answers with the list.
  EXPECT_EQ(git_internal::git_branch(p, std::nullopt, std::nullopt), list);

  auto none = core::TempDir::create("branches-none-").value();
  EXPECT_EQ(core::json::dump_compact(git_internal::git_branches(none.path().string())),
            R"({"ok":true,"repo":false,"root":"","current_branch":"","branches":[],"segments":[]})");
  // The name is checked before the repository: the same folder gives the other error once a name
  // is present.
  EXPECT_EQ(git_internal::git_checkout(none.path().string(), " ", false, std::nullopt)["error"], "branch name is required");
  EXPECT_EQ(git_internal::git_checkout(none.path().string(), "x", false, std::nullopt)["error"],
            "not a git repository — call git_init first");
}

TEST(GitCheckout, CreatesWhenAskedAndSwitchesTheWorkTree) {
  Repo r;
  r.commit_file("a.txt", "main\n", "base");
  std::string p = (r.path / "a.txt").string();  // a file names its folder
  auto made = git_internal::git_checkout(p, " feature ", true, std::nullopt);
  EXPECT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["branch"], "feature");
  EXPECT_EQ(made["switched"], true);
  EXPECT_EQ(git_internal::git_checkout(p, "missing", false, std::nullopt)["error"],
            "checkout failed: branch 'missing' not found");
  EXPECT_EQ(git_internal::git_checkout(p, "main", true, std::string("nope"))["ok"], true);  // exists: base ignored
  EXPECT_EQ(read(r.path / "a.txt"), "main\n");
}
