/*
 * Checks the writing half of the file tools: the patches they produce and what they do to files on
 * disk. The pure tests compare unified_diff and diff_stats with exact text, and others let git
 * apply the patches and compare the resulting bytes. The remaining tests call write_file and
 * edit_file on a handle, then look at three things: the message, the file, and the entries in the
 * diff box. Draining the box empties it, so each check sees only the writes since the last drain.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "file_tools_fixture.hpp"
#include "tools/files.hpp"

using namespace file_tools_test;
using tools::files::diff_stats;
using tools::files::unified_diff;

namespace {

// Both ends are included, and each line ends in a line feed, which replace_line relies on.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Finds the line by its text, not its position, so calls can be nested after lines were removed.
// The line feed in the search keeps 1 from matching 10. `with` brings its own line feed, and an
// empty one deletes the line. The line must exist: otherwise replace throws std::out_of_range.
std::string replace_line(std::string text, int n, const std::string& with) {
  std::string old = "line " + std::to_string(n) + "\n";
  text.replace(text.find(old), old.size(), with);
  return text;
}

class WriteTools : public WorkFolder {};

// Entries left in the handle's diff box.
std::vector<tools::Json> drain(const tools::Tools& t) { return t.diff_box->drain(); }

// Counts direct entries of any kind, folders included, without going into them.
size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(UnifiedDiff, HunkGroupingAndHeaders) {
  std::string twenty = lines(1, 20);
  std::string patch = unified_diff(twenty, replace_line(twenty, 10, "changed\n"), "f.txt");
  EXPECT_EQ(patch,
            "--- a/f.txt\n+++ b/f.txt\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+changed\n line 11\n"
            " line 12\n line 13\n");
  // The pair is additions first, then deletions; a replaced line counts once in each.
  EXPECT_EQ(diff_stats(patch), std::make_pair(uint64_t{1}, uint64_t{1}));

  // Changes 6 unchanged lines apart share a hunk; 7 apart split into two.
  auto hunks = [](const std::string& p) {
    size_t n = 0;
    for (size_t at = p.find("\n@@ "); at != std::string::npos; at = p.find("\n@@ ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(hunks(unified_diff(twenty, replace_line(replace_line(twenty, 5, "x\n"), 12, "y\n"), "f")), 1u);
  EXPECT_EQ(hunks(unified_diff(twenty, replace_line(replace_line(twenty, 5, "x\n"), 13, "y\n"), "f")), 2u);

  // Lines inserted above shift the new start of later hunks, not their old start.
  std::string shifted = "new a\nnew b\n" + replace_line(twenty, 18, "z\n");
  EXPECT_NE(unified_diff(twenty, shifted, "f").find("@@ -15,6 +17,6 @@"), std::string::npos);

  // Equal texts give the two header lines and no hunk. The path is put after "a/" and "b/" as it
  // is, even when it is absolute.
  EXPECT_EQ(unified_diff("same\n", "same\n", "/abs/p"), "--- a//abs/p\n+++ b//abs/p\n");
  // An empty side is named by the line before it (0), as patch tools read it.
  EXPECT_EQ(unified_diff("", "a\nb\nc\n", "n.txt"), "--- a/n.txt\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_EQ(unified_diff("a\n", "", "n.txt"), "--- a/n.txt\n+++ b/n.txt\n@@ -1,1 +0,0 @@\n-a\n");
  // A last line without a line feed is marked so that the patch applies to the same bytes.
  EXPECT_EQ(unified_diff("a\nb", "a\nc", "m"),
            "--- a/m\n+++ b/m\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
}

TEST(UnifiedDiff, StatsCountAddedLinesThatLookLikeHeaders) {
  // With the "+" mark in front, the added "++b" reads "+++b", much like a file header. The count
  // must still be 2.
  std::string patch = unified_diff("a\n", "a\n++b\n--c\n", "f");
  EXPECT_NE(patch.find("\n+++b\n+--c\n"), std::string::npos);
  EXPECT_EQ(diff_stats(patch), std::make_pair(uint64_t{2}, uint64_t{0}));
}

// Every patch applies with `git apply --check` to the file it was made from, and applying
// it gives exactly the new content.
TEST_F(WriteTools, PatchesApplyWithGit) {
  // Gives git a repository in the test folder itself, so that it does not pick up one that may
  // enclose it.
  ASSERT_TRUE(git(root, {"init", "-q"}).first);
  std::string twenty = lines(1, 20);
  // Besides plain changes, the pairs cover edits at both ends, an empty side, a final line feed
  // that appears or vanishes, added lines that look like headers, and three separate changes in
  // one text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {twenty, replace_line(twenty, 10, "changed\n")},
      {twenty, replace_line(replace_line(twenty, 5, "x\n"), 13, "y\n")},
      {twenty, "top\n" + twenty + "bottom\n"},
      {twenty, lines(4, 17)},
      {"", "a\nb\nc\n"},
      {"a\nb\nc\n", ""},
      {"a\nb", "a\nb\n"},
      {"a\nb\n", "a\nb"},
      {"a\nb", "x\na\nc"},
      {"one\n", "one\n++plus\n--minus\n"},
      {lines(1, 50), replace_line(replace_line(replace_line(lines(1, 50), 3, ""), 25, "m\nn\n"), 49, "")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [before, after] = cases[i];
    write_file(root / "f.txt", before);
    write_file(root / "change.patch", unified_diff(before, after, "f.txt"));
    // The check leaves the file alone, so the real apply below still starts from `before`.
    auto check = git(root, {"apply", "--check", "change.patch"});
    EXPECT_TRUE(check.first) << "case " << i << ": " << check.second;
    ASSERT_TRUE(git(root, {"apply", "change.patch"}).first) << "case " << i;
    EXPECT_EQ(read_file(root / "f.txt"), after) << "case " << i;
  }
}

TEST_F(WriteTools, WriteFileCreatesFoldersAndRecordsDiffs) {
  auto t = handle();
  EXPECT_EQ(t.write_file("a/b/new.txt", "1\n2\n3\n"), "Written 6 bytes to a/b/new.txt");
  EXPECT_EQ(read_file(root / "a/b/new.txt"), "1\n2\n3\n");
  auto entries = drain(t);
  ASSERT_EQ(entries.size(), 1u);
  // Comparing the dumped text covers the whole entry, so a missing or an extra key fails as well.
  EXPECT_EQ(entries[0].dump(),
            tools::Json({{"type", "file_diff"}, {"id", "diff-write"}, {"file", "a/b/new.txt"},
                         {"patch", "--- a/a/b/new.txt\n+++ b/a/b/new.txt\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n"},
                         {"before", ""}, {"after", "1\n2\n3\n"}, {"additions", 3}, {"deletions", 0},
                         {"status", "added"}})
                .dump());

  // Identical content is still written; the patch is the two header lines.
  EXPECT_EQ(t.write_file("a/b/new.txt", "1\n2\n3\n"), "Written 6 bytes to a/b/new.txt");
  entries = drain(t);
  EXPECT_EQ(entries[0]["patch"], "--- a/a/b/new.txt\n+++ b/a/b/new.txt\n");
  EXPECT_EQ(entries[0]["status"], "modified");
  EXPECT_EQ(entries[0]["additions"], 0);

  write_file(root / "empty.txt", "");
  // The file exists, but its old content is empty, and that is enough for "added" instead of
  // "modified".
  EXPECT_EQ(t.write_file("empty.txt", "x\n"), "Written 2 bytes to empty.txt");
  EXPECT_EQ(drain(t)[0]["status"], "added");

  // Without a diff box the handle still writes; there is just nowhere to record an entry.
  auto plain = handle(false);
  EXPECT_EQ(plain.write_file("c.txt", "c"), "Written 1 bytes to c.txt");
  EXPECT_EQ(read_file(root / "c.txt"), "c");
}

TEST_F(WriteTools, WriteFileRefusals) {
  auto t = handle();
  EXPECT_EQ(t.write_file(" ", "x"),
            "Error: write_file was called with an empty `path` argument, so nothing was written. Send the tool call "
            "again with a real file path (e.g. \"server/content.js\") and the file content.");
  fs::create_directories(root / "dir");
  std::string d = (root / "dir").string();
  EXPECT_EQ(t.write_file("dir", "x"), "Error writing file: \"dir\" resolves to " + d +
                                          " which is a directory, not a file. Nothing was written. Remove that "
                                          "directory first (e.g. run_bash: rm -rf \"" +
                                          d + "\") or write to a file path inside it.");
  t.policy = guard::Policy::Deny;
  // A readonly rule stops write_file and edit_file alike, and the checks below make sure that
  // neither left a change or a diff entry.
  t.guard = guard_from(R"({"paths": [{"pattern": "locked", "rule": "readonly"}]})");
  write_file(root / "locked.txt", "keep");
  EXPECT_TRUE(t.write_file("locked.txt", "x").starts_with("⛔ the guard refused writing"));
  EXPECT_TRUE(t.edit_file("locked.txt", "keep", "x").starts_with("⛔ the guard refused writing"));
  EXPECT_EQ(read_file(root / "locked.txt"), "keep");
  EXPECT_TRUE(drain(t).empty());
}

// A write that fails part-way (here: the file size limit) leaves the old file whole and no
// temporary file behind.
TEST_F(WriteTools, FailedWriteLeavesTheOldFileWhole) {
  std::string old = std::string(500, 'o');
  write_file(root / "keep.txt", old);
  auto t = handle();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. Once it is
  // ignored, the write fails with an error the tool can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The limit lies between the old 500 bytes and the new sizes: 5000 for the write and 499 + 5000
  // for the edit. Only the soft limit is lowered, so it can be raised again afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are kept and checked only after the limit is restored, since it applies to the
  // whole process, including a log the test program may be writing.
  std::string result = t.write_file("keep.txt", std::string(5000, 'n'));
  std::string edit = t.edit_file("keep.txt", "o", std::string(5000, 'e'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, "Error writing file: write failed: File too large");
  EXPECT_EQ(edit, "Error editing file: write failed: File too large");
  EXPECT_EQ(read_file(root / "keep.txt"), old);
  // Only keep.txt may be left; a leftover temporary file would make the count 2.
  EXPECT_EQ(files_in(root), 1u);
  EXPECT_TRUE(drain(t).empty());
}

TEST_F(WriteTools, ReplacingKeepsModeAndLinks) {
  write_file(root / "script.sh", "echo 1\n");
  ::chmod((root / "script.sh").c_str(), 0750);
  // The link's target is relative, so it is looked up from the link's own folder.
  fs::create_symlink("script.sh", root / "link.sh");
  auto t = handle();
  EXPECT_EQ(t.write_file("link.sh", "echo 2\n"), "Written 7 bytes to link.sh");
  // The write must go through the link to script.sh. Replacing the path itself would turn the link
  // into a plain file and leave the script as it was.
  EXPECT_TRUE(fs::is_symlink(root / "link.sh"));
  EXPECT_EQ(read_file(root / "script.sh"), "echo 2\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "script.sh").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(t.edit_file("script.sh", "2", "3"), "Edited script.sh successfully");
  ASSERT_EQ(::stat((root / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(WriteTools, EditFile) {
  auto t = handle();
  write_file(root / "e.txt", "a x a x a\n");
  // Only the first of the four matches is replaced.
  EXPECT_EQ(t.edit_file("e.txt", "a", "b"), "Edited e.txt successfully");
  EXPECT_EQ(read_file(root / "e.txt"), "b x a x a\n");
  // An empty search text matches at the start, so the new text is put in front of the file.
  EXPECT_EQ(t.edit_file("e.txt", "", "top\n"), "Edited e.txt successfully");
  EXPECT_EQ(read_file(root / "e.txt"), "top\nb x a x a\n");
  auto entries = drain(t);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["id"], "diff-edit");
  // The second entry starts from the result of the first edit, not from the file as the test
  // created it.
  EXPECT_EQ(entries[1]["before"], "b x a x a\n");
  EXPECT_EQ(entries[1]["after"], "top\nb x a x a\n");
  EXPECT_EQ(entries[1]["status"], "modified");
  EXPECT_EQ(entries[1]["additions"], 1);

  EXPECT_EQ(t.edit_file("e.txt", "absent", "y"), "Could not find the specified text to replace in e.txt");
  EXPECT_EQ(t.edit_file("none.txt", "a", "b"), "File not found: none.txt");
  EXPECT_EQ(t.edit_file("", "a", "b"),
            "Error: edit_file was called with an empty `path` argument, so nothing was edited. Send the tool call "
            "again with a real file path.");
  EXPECT_EQ(t.edit_file(".", "a", "b"), "Error editing file: \".\" resolves to " + (root / ".").string() +
                                            " which is a directory, not a file. Nothing was edited.");
  write_file(root / "bin", "\xff");
  EXPECT_EQ(t.edit_file("bin", "a", "b"), "Error reading file: stream did not contain valid UTF-8");
  // None of the failed edits above may leave a diff entry behind.
  EXPECT_TRUE(drain(t).empty());
}

// The model sees secrets as placeholders; what it writes back gets them restored, in
// write_file and edit_file alike, and the diff entries show placeholders only.
TEST_F(WriteTools, SecretsAreRestoredBeforeWriting) {
  auto t = handle();
  t.guard = guard_from(R"({"secrets": [{"pattern": "sk-[A-Za-z0-9]{20,}", "name": "key"}]})");
  const std::string secret = "sk-abcdefghijklmnopqrstuvwx";
  write_file(root / ".env", "KEY=" + secret + "\nMODE=dev\n");
  // The read has to come first: it is what hands out the placeholder that this handle can later
  // turn back into the secret.
  std::string seen = t.read_file(".env");
  size_t at = seen.find("«key-");
  ASSERT_NE(at, std::string::npos);
  // The closing mark takes two bytes in UTF-8, so its full size is added to keep the placeholder
  // whole.
  std::string placeholder = seen.substr(at, seen.find("»", at) + std::string("»").size() - at);

  // The file holds the real value, so the search text must be restored as well, or it would not be
  // found.
  EXPECT_EQ(t.edit_file(".env", "KEY=" + placeholder + "\nMODE=dev", "KEY=" + placeholder + "\nMODE=prod"),
            "Edited .env successfully");
  EXPECT_EQ(read_file(root / ".env"), "KEY=" + secret + "\nMODE=prod\n");
  // The byte count is that of the restored text: 3 for "K=" and the line feed, plus 27 for the
  // secret, 30 in all.
  EXPECT_EQ(t.write_file("copy.env", "K=" + placeholder + "\n"), "Written " + std::to_string(3 + secret.size()) +
                                                                   " bytes to copy.env");
  EXPECT_EQ(read_file(root / "copy.env"), "K=" + secret + "\n");
  for (const auto& e : drain(t)) EXPECT_EQ(e.dump().find(secret), std::string::npos) << e.dump();

  // A placeholder that this run never handed out is refused and nothing is written.
  std::string foreign = "K=«key-123456789012»\n";
  EXPECT_TRUE(t.write_file("other.env", foreign).starts_with("Error writing file: «key-123456789012» is a secret"));
  EXPECT_FALSE(fs::exists(root / "other.env"));
  // Here the search text exists and only the new text holds the unknown placeholder, which is
  // enough to refuse the edit.
  EXPECT_TRUE(t.edit_file(".env", "MODE=prod", foreign).starts_with("Error editing file: «key-123456789012»"));
  EXPECT_EQ(read_file(root / ".env"), "KEY=" + secret + "\nMODE=prod\n");
}

// Two large texts that differ throughout still give an exact patch, quickly: the middle past
// the common lines becomes one replacement.
TEST_F(WriteTools, LargeRewritesDiffQuickly) {
  // Only the first and last lines are shared. Comparing the 40,000 lines of each side pair by pair
  // would take 1.6 billion steps, which the time limit below is there to rule out.
  std::string before = "head\n", after = "head\n";
  for (int i = 0; i < 40000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  before += "tail\n";
  after += "tail\n";
  auto start = std::chrono::steady_clock::now();
  std::string patch = unified_diff(before, after, "big.txt");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The whole middle is replaced: all 40,000 old lines are removed and as many new ones added,
  // while head and tail stay as context.
  EXPECT_EQ(diff_stats(patch), std::make_pair(uint64_t{40000}, uint64_t{40000}));
  ASSERT_TRUE(git(root, {"init", "-q"}).first);
  write_file(root / "big.txt", before);
  write_file(root / "big.patch", patch);
  ASSERT_TRUE(git(root, {"apply", "big.patch"}).first);
  EXPECT_EQ(read_file(root / "big.txt"), after);
}
