/*
 * Builds one repository with a side branch and a dirty work tree, then checks what
 * git_restore_preview reports for HEAD, an older commit, a commit off the current line, an unknown
 * name and a folder without a repository.
 */
#include "../agent_core/support.hpp"
#include "git_internal/git_internal.hpp"

using namespace agent_core_test;

TEST(RestorePreview, CountsCommitsAfterAndListsDirtyAndLost) {
  Repo r;
  std::string first = r.commit_file("a.txt", "a\n", "one");
  git_ok(r.path, {"checkout", "-q", "-b", "side"});
  std::string side = r.commit_file("s.txt", "s\n", "side");
  git_ok(r.path, {"checkout", "-q", "main"});
  for (int i = 0; i < 4; ++i) r.commit_file("n" + std::to_string(i), "n\n", "n" + std::to_string(i));
  write(r.path / "a.txt", "edited\n");
  write(r.path / "untracked.txt", "u\n");
  std::string p = r.path.string();

  auto head = git_internal::git_restore_preview(p, trimmed(git_ok(r.path, {"rev-parse", "HEAD"})));
  EXPECT_EQ(head["is_head"], true) << head.dump();
  EXPECT_EQ(head["commits_after"], 0);
  EXPECT_EQ(core::json::dump_compact(head["lost"]), "[]");
  // untracked.txt is on disk too, yet only the edited tracked file is listed.
  EXPECT_EQ(core::json::dump_compact(head["dirty"]), R"([{"rel":"a.txt","code":"M"}])");

  // An abbreviated hash in upper case has to resolve as well.
  std::string upper = first.substr(0, 8);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto old = git_internal::git_restore_preview(p, upper);
  EXPECT_EQ(old["commits_after"],
            std::stoi(trimmed(git_ok(r.path, {"rev-list", "--count", "--first-parent", first + "..HEAD"}))));
  EXPECT_EQ(old["lost"].size(), 4u);
  // side forked from `first` and was never merged, so it is no ancestor of HEAD and gets -1
  // instead of a count.
  EXPECT_EQ(git_internal::git_restore_preview(p, side)["commits_after"], -1);
  // The blanks around the name are gone in the error text.
  auto bad = git_internal::git_restore_preview(p, " NoSuch ");
  EXPECT_EQ(bad["error"], "cannot resolve commit 'NoSuch'");
  EXPECT_EQ(bad["ok"], false);
  auto none = core::TempDir::create("preview-none-").value();
  EXPECT_EQ(core::json::dump_compact(git_internal::git_restore_preview(none.path().string(), "x")),
            R"({"ok":true,"repo":false,"is_head":false,"commits_after":0,"dirty":[],"lost":[]})");
}
