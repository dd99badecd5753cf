/*
 * Compares the log, a commit's file list and the diff with what the git command reports or with
 * fixed limits. For the log and file list, git's own output on the same repository is the expected
 * text; dates and the size cap use known values. A folder without a repository is not an error:
 * the answer is ok with "repo" false.
 */
#include "../agent_core/support.hpp"
#include "agent_core/types.hpp"
#include "core/unicode.hpp"
#include "git_internal/git_internal.hpp"

using namespace agent_core_test;

TEST(ShortDate, UtcCalendarDates) {
  // Times before 1970 have to round down to the day: -1 and -86400 are the last and first second
  // of 1969-12-31, and -86401 falls on the 30th. 2000 has a February 29, while 2100 has none.
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {{0, "1970-01-01"},           {-1, "1969-12-31"},          {-86400, "1969-12-31"},
               {-86401, "1969-12-30"},      {951782400, "2000-02-29"},   {1709596800, "2024-03-05"},
               {4107542400, "2100-03-01"},  {-2208988800, "1900-01-01"}, {253402300799, "9999-12-31"}};
  for (const auto& c : cases) EXPECT_EQ(git_internal::short_date(c.t), c.want) << c.t;
}

TEST(GitLog, MatchesGitLogAndCommitFilesMatchNameStatus) {
  Repo r;
  // 33 commits are more than the 30 the log returns, so the cut is tested too. The writes rotate
  // over f0 to f3, which leaves f2 with a shorter history of 8 commits.
  for (int i = 0; i < 33; ++i) {
    write(r.path / ("f" + std::to_string(i % 4)), std::to_string(i) + "\n");
    if (i == 5) write(r.path / "gone", "g\n");
    if (i == 6) fs::remove(r.path / "gone");
    git_ok(r.path, {"add", "-A"});
    git_ok(r.path, {"commit", "-q", "-m", "c" + std::to_string(i)});
  }
  auto as_lines = [](const core::json::Json& j) {
    std::string s;
    for (const auto& c : j["commits"])
      s += c["hash"].get<std::string>() + " " + c["date"].get<std::string>() + " " + c["subject"].get<std::string>() + "\n";
    return s;
  };
  auto want = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"log", "-30", "--format=%H %cd %s", "--date=format-local:%F"};
    args.insert(args.end(), extra.begin(), extra.end());
    return git_ok(r.path, args);
  };
  // format-local prints dates in the local time zone, so it is set to UTC to agree with the dates
  // under test. The git process inherits the setting.
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(as_lines(git_internal::git_log(r.path.string())), want({}));
  EXPECT_EQ(as_lines(git_internal::git_log((r.path / "f2").string())), want({"--", "f2"}));

  // HEAD is c32, so 26 steps back is c6. That commit modifies f2 and deletes "gone", giving two
  // different status codes.
  std::string id = trimmed(git_ok(r.path, {"rev-parse", "HEAD~26"}));  // the commit that removed "gone"
  auto files = git_internal::git_commit_files(r.path.string(), id);
  std::string got;
  for (const auto& f : files["files"]) got += f["code"].get<std::string>() + "\t" + f["rel"].get<std::string>() + "\n";
  EXPECT_EQ(got, git_ok(r.path, {"diff", "--name-status", id + "^", id}));
  EXPECT_EQ(files["commit"], id);
  // A short id is refused here even though it resolves, whereas restore_commit accepts one. Text
  // that does not resolve gets the other message.
  EXPECT_EQ(git_internal::git_commit_files(r.path.string(), id.substr(0, 8))["error"],
            "'" + id.substr(0, 8) + "' is not a commit hash — pass the full hash");
  EXPECT_EQ(git_internal::git_commit_files(r.path.string(), "nope")["error"], "cannot resolve commit 'nope'");
  EXPECT_EQ(core::json::dump_compact(git_internal::git_log(std::nullopt)),
            R"({"ok":true,"repo":false,"root":"","commits":[]})");
}

TEST(GitDiff, CapEndsOnACharacterBoundaryWithTheNotice) {
  Repo r;
  r.commit_file("base.txt", "b\n", "base");
  const std::string notice = "\n... (diff truncated to 50 KB; use git_diff on a single file for full output)";
  // Untracked files whose joined diff passes the cap by a little, with two-byte characters
  // placed so that byte 51,200 falls inside one.
  std::string body;
  while (body.size() < 60000) body += "\xc3\xa9\xc3\xa9\xc3\xa9 line\n";
  write(r.path / "u.txt", body);
  auto j = git_internal::git_diff(r.path.string(), "");
  std::string diff = j["diff"].get<std::string>();
  ASSERT_TRUE(diff.ends_with(notice));
  std::string kept = diff.substr(0, diff.size() - notice.size());
  EXPECT_LE(kept.size(), 51200u);
  // Stepping back from the middle of a two-byte character costs one byte, so 51,199 is the least
  // that may remain; a smaller result would mean that more was dropped than needed.
  EXPECT_GE(kept.size(), 51199u);
  EXPECT_TRUE(core::text::is_valid_utf8(kept));
  // A path outside any repository.
  auto none = core::TempDir::create("git-diff-none-").value();
  EXPECT_EQ(core::json::dump_compact(git_internal::git_diff(none.path().string(), "")),
            R"({"ok":true,"repo":false,"root":"","commit":"","diff":"","changed":false})");
}
