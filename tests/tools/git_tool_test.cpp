/*
 * Exercises the git tools on real repositories made under the fixture's root and checks the
 * answers against what git itself reports. The helper g prepares a repository and reads the true
 * state back, while the handle's git_* methods are what is being tested. Tool commits are looked
 * up under refs/agent/branches, a place apart from the ordinary branches. Some tests also put a
 * guard on the handle, to see secrets hidden or a restore refused.
 */
#include <algorithm>
#include <sstream>

#include "core/json.hpp"
#include "file_tools_fixture.hpp"

using namespace file_tools_test;

namespace {

class GitTool : public WorkFolder {};

// git with a fixed identity and no user configuration.
std::string g(const fs::path& cwd, std::vector<std::string> args) {
  // The -c settings have to stand before the subcommand, and they hold for this one call without
  // touching any configuration file. A fixed first branch name lets the tests expect 'main' on
  // every machine.
  std::vector<std::string> all{"-c", "user.name=Tester", "-c", "user.email=t@example.invalid", "-c",
                               "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  auto [ok, out] = git(cwd, all);
  // A failed command marks the test as failed but does not stop it, so the caller still gets the
  // output. Final newlines are removed above and below this so that ids can be placed inside
  // expected strings.
  EXPECT_TRUE(ok) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST_F(GitTool, CommitSentencesNothingToCommitAndRestore) {
  auto t = handle();
  EXPECT_EQ(t.git_commit("m", {}, ""), "Error: not a git repository — call git_init(path) first.");
  EXPECT_EQ(t.git_init(""), "initialized git repository at " + root.string());
  fs::create_directories(root / "sub");
  // A folder within a repository gets no nested one; the answer names the root of the repository
  // around it.
  EXPECT_EQ(t.git_init("sub"), "already a git repository at " + root.string());
  EXPECT_EQ(t.git_commit("  ", {}, ""), "Error: commit message is empty — describe what changed.");

  write_file(root / "a.txt", "one\n");
  std::string first = t.git_commit("first", {}, "a.txt");  // a file path selects its folder
  // The id is read from the tool's own ref, not from HEAD.
  std::string id = g(root, {"rev-parse", "refs/agent/branches/main"});
  EXPECT_EQ(first, "committed 1 file(s) on 'main' as " + id + "\na.txt");
  EXPECT_EQ(t.git_commit("again", {}, ""), "nothing to commit — no changes since the last commit");

  // Only the changed files are counted and listed; 25 show as 20 and a line for the rest.
  for (int i = 0; i < 25; ++i) write_file(root / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i)), "x\n");
  std::string many = t.git_commit("many", {}, "");
  std::string expect = "committed 25 file(s) on 'main' as " + g(root, {"rev-parse", "refs/agent/branches/main"}) + "\n";
  // The first name has no newline before it. The two-digit names sort in number order, so the 20
  // shown are f00 to f19 and 25 - 20 leaves "5 more".
  for (int i = 0; i < 20; ++i) expect += (i ? "\n" : "") + std::string("f") + (i < 10 ? "0" : "") + std::to_string(i);
  expect += "\n… and 5 more";
  EXPECT_EQ(many, expect);

  write_file(root / "a.txt", "two\n");
  // This file is never committed, so the restore has to leave it alone while it turns a.txt back.
  write_file(root / "notes.txt", "mine\n");

  // Nine characters in upper case show that a short hash is accepted and its case ignored. The
  // cast to unsigned char is needed because std::toupper is undefined for negative values.
  std::string upper = id.substr(0, 9);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(t.git_restore(upper, ""),
            "restored tracked files to commit " + id + " — files added after it remain as untracked extras");
  EXPECT_EQ(read_file(root / "a.txt"), "one\n");
  // f00 came with the second commit, so going back to the first one removes it from the folder.
  EXPECT_FALSE(fs::exists(root / "f00"));
  EXPECT_EQ(read_file(root / "notes.txt"), "mine\n");
  EXPECT_EQ(t.git_restore("zzzz", ""), "cannot resolve commit 'zzzz' — use a full or short hash from git_log");
  EXPECT_EQ(t.git_restore("", ""), "Error: pass a commit id (see git_log).");
  EXPECT_EQ(t.git_restore(id, "missing"), "Error: path does not exist: " + (root / "missing").string());
}

TEST_F(GitTool, StatusAndLogAnswerCompactJson) {
  auto t = handle();
  g(root, {"init", "-q"});
  write_file(root / "a.txt", "a\n");
  g(root, {"add", "-A"});
  g(root, {"commit", "-q", "-m", "add a", "--date=@86399"});
  write_file(root / "b.txt", "b\n");
  // The whole string is compared, so key order and the lack of blanks are part of the expectation.
  // The committed a.txt does not appear; only the untracked b.txt does, with code "?".
  EXPECT_EQ(t.git_status(""), R"({"ok":true,"repo":true,"root":")" + root.string() + R"(","status":[{"path":")" +
                                  (root / "b.txt").string() + R"(","rel":"b.txt","code":"?","folder":false}]})");
  std::string log = t.git_log("a.txt");
  EXPECT_NE(log.find(R"("subject":"add a")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("date":")"), std::string::npos);
  // An empty context has no working directory, and a blank path counts as none given, so there is
  // nothing to fall back on.
  tools::Tools none(tools::ToolContext{}, nullptr, nullptr, "s", "m");
  EXPECT_EQ(none.git_log(" "), "Error: no working directory — pass a `path`");
}

TEST_F(GitTool, RemoteOperationsQuoteTheirWords) {
  fs::create_directories(root / "ws");
  g(root / "ws", {"init", "-q"});
  write_file(root / "ws/a.txt", "a\n");
  g(root / "ws", {"add", "-A"});
  g(root / "ws", {"commit", "-q", "-m", "a"});
  // A bare repository in the same temporary tree plays the remote, so no network is needed.
  g(root, {"init", "-q", "--bare", "origin.git"});
  g(root / "ws", {"remote", "add", "origin", (root / "origin.git").string()});
  auto t = handle();
  t.git_push("ws", "origin", "main", true);
  // The push is judged by its effect: the branch in the remote must point to the same commit as
  // the local HEAD. The next check shows that the last argument, true, also set the upstream.
  EXPECT_EQ(g(root / "origin.git", {"rev-parse", "refs/heads/main"}), g(root / "ws", {"rev-parse", "HEAD"}));
  EXPECT_EQ(g(root / "ws", {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");

  // An option-like url stays a url: the local repository named as destination is not cloned
  // with a program of the caller's choosing.
  std::string out = t.git_clone("--upload-pack=touch x", (root / "ws").string());
  // Taken as an option, --upload-pack names a program for git to run, and "touch x" would leave a
  // file x behind. Both folders where it could appear are checked.
  EXPECT_FALSE(fs::exists(root / "x")) << out;
  EXPECT_FALSE(fs::exists(root / "ws/x"));
  EXPECT_EQ(t.git_clone(" ", ""), "Error: git clone requires a url");
  EXPECT_EQ(t.git_remote_bash("  ", root), "Error: git args empty");
}

TEST_F(GitTool, DenyPolicyRefusesARestoreOutsideTheWorkspace) {
  fs::create_directories(root / "ws");
  fs::create_directories(root / "other");
  g(root / "other", {"init", "-q"});
  write_file(root / "other/a.txt", "old\n");
  g(root / "other", {"add", "-A"});
  g(root / "other", {"commit", "-q", "-m", "old"});
  std::string old = g(root / "other", {"rev-parse", "HEAD"});
  write_file(root / "other/a.txt", "new\n");
  g(root / "other", {"commit", "-q", "-am", "new"});

  // The handle is built by hand with ws as its workspace, so that the sibling folder other lies
  // outside it.
  tools::Tools t(tools::ToolContext{root / "ws", std::nullopt}, nullptr, nullptr, "s1", "m1");
  t.policy = guard::Policy::Deny;
  t.guard = guard_from("{}");
  std::string answer = t.git_restore(old, (root / "other").string());
  EXPECT_TRUE(answer.starts_with("⛔")) << answer;
  // The id is a valid commit of that repository, so a restore that went ahead would have brought
  // back "old".
  EXPECT_EQ(read_file(root / "other/a.txt"), "new\n");
}

TEST_F(GitTool, DiffOfAFolderHidesSecretsAndComparesBytes) {
  g(root, {"init", "-q"});
  // The byte E9 alone is not valid UTF-8. A comparison of decoded text could mistake the file for
  // changed, while one of bytes cannot.
  write_file(root / "latin1.txt", "caf\xe9\n");
  write_file(root / "env.txt", "KEY=none\n");
  write_file(root / "keep.txt", "k\n");
  g(root, {"add", "-A"});
  g(root, {"commit", "-q", "-m", "base"});
  write_file(root / "env.txt", "KEY=sk-abcdefghijklmnopqrstuvwx\n");
  fs::remove(root / "keep.txt");
  write_file(root / "sub/new.txt", "n\n");
  auto t = handle();
  t.guard = guard_from(R"({"secrets": [{"pattern": "sk-[A-Za-z0-9]{20,}", "name": "key"}]})");
  // A blank commit argument stands for HEAD, as the next check confirms.
  auto answer = core::json::parse(t.git_diff("", " ")).value();
  EXPECT_EQ(answer["commit"], "HEAD");
  std::string diff = answer["diff"].get<std::string>();
  EXPECT_EQ(diff.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  // Only the secret is replaced, so the rest of the added line stays readable in the diff.
  EXPECT_NE(diff.find("+KEY=«key-"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("latin1"), std::string::npos);  // unchanged bytes are not a change
  // git names the same files: changed against HEAD plus the untracked ones.
  std::string names = g(root, {"diff", "--name-only", "HEAD"}) + "\n" + g(root, {"ls-files", "-o", "--exclude-standard"});
  std::vector<std::string> want, got;
  for (auto& f : answer["files"]) got.push_back(f.get<std::string>());
  std::string line;
  std::istringstream in(names);
  while (std::getline(in, line))
    if (!line.empty()) want.push_back(line);
  // Both lists are sorted because the test compares which files are named, not their order.
  // Expected are the changed env.txt, the deleted keep.txt and the untracked sub/new.txt.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  auto file = core::json::parse(t.git_diff("latin1.txt", "")).value();
  EXPECT_EQ(file["changed"], false);
}

TEST_F(GitTool, CommitOfNamedFilesBuildsOnTheBranchNotOnHead) {
  auto t = handle();
  g(root, {"init", "-q"});
  write_file(root / "a.txt", "a\n");
  g(root, {"add", "-A"});
  g(root, {"commit", "-q", "-m", "base"});
  write_file(root / "b.txt", "b\n");
  ASSERT_TRUE(t.git_commit("add b", {}, "").starts_with("committed 1 file(s)"));
  write_file(root / "c.txt", "c\n");
  // This change is in the working folder but not in the list of named files, so it must not reach
  // the commit.
  write_file(root / "a.txt", "local edit left out\n");
  std::string out = t.git_commit("add c", {"c.txt"}, "");
  EXPECT_EQ(out, "committed 1 file(s) on 'main' as " + g(root, {"rev-parse", "refs/agent/branches/main"}) + "\nc.txt");
  // b.txt exists only in the earlier tool commit. A tree built on the base commit would hold just
  // a.txt and c.txt, so finding b.txt shows which parent was used.
  EXPECT_EQ(g(root, {"ls-tree", "--name-only", "refs/agent/branches/main"}), "a.txt\nb.txt\nc.txt");
  EXPECT_EQ(g(root, {"show", "refs/agent/branches/main:a.txt"}), "a");
}
