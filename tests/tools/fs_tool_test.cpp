/*
 * Fixes the exact answers of the filesystem tools and their effects on disk by running them on
 * real files. A test lays out a tree under root with touch, takes a tool handle, calls it with
 * paths relative to root and compares the returned text, which usually contains absolute paths.
 * Failures come back as text too, so error cases are string comparisons. Where guarding matters,
 * the policy and guard are set on the handle before the guarded calls.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "file_tools_fixture.hpp"
#include "tools/fs.hpp"

using namespace file_tools_test;
using tools::fs::glob_match;

namespace {

class FsTool : public WorkFolder {
 protected:
  // Nested names are passed without making their folders first, so the tests rely on write_file to
  // create missing parents. It writes directly, so a guard set on a handle does not stop it.
  void touch(const std::string& rel, const std::string& text = "") { write_file(root / rel, text); }
};

// Zero padding makes name order equal to number order up to 9999: 100 becomes "0100" and sorts
// before "4500". The search limit test depends on this.
std::string four_digits(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%04d", i);
  return b;
}

}  // namespace

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},        {"*.txt", "d/a.txt", false},      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "d/e/a.txt", true}, {"**/b.txt", "x/b.txt", true},    {"**/b.txt", "xb.txt", true},
      {"**/b.txt", "b.txt", true},     {"src/*", "src/a.rs", true},      {"src/*", "src/sub/a.rs", false},
      {"src/**", "src/sub/a.rs", true}, {"a?c", "abc", true},            {"a?c", "a/c", false},
      {"a*", "a", true},               {"[ab]", "[ab]", true},           {"[ab]", "a", false},
      {"a\\b", "a\\b", true},          {"*.TXT", "a.txt", false},        {"", "", true},
      {"", "a", false},                {"a", "", false},                 {"**", "", true},
      {"*a*b*c", "xaybzc", true},      {"*a*b*c", "xaybz/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST_F(FsTool, GlobOnARealTree) {
  touch("a.txt");
  touch("b.md");
  touch("src/main.rs");
  touch("src/sub/lib.rs");
  touch("src/sub/deep/x.txt");
  touch(".hidden/h.txt");
  touch("src/.secret.txt");
  fs::create_directory_symlink(root / "src", root / "srclink");
  auto t = handle();
  // With no folder argument the answers carry the "/." of this joined path, so it must be kept in
  // the expected text. A folder given by name, as in the "src/sub" call, adds no such part.
  std::string base = (root / ".").string();
  EXPECT_EQ(t.fs_glob("*.txt"), base + "/a.txt");
  EXPECT_EQ(t.fs_glob("**/*.txt"), base + "/a.txt\n" + base + "/src/sub/deep/x.txt");
  // Only one entry is left: src/sub is a folder and is not listed, and .secret.txt is skipped for
  // its leading dot.
  EXPECT_EQ(t.fs_glob("src/*"), base + "/src/main.rs");
  // A link to a folder is matched like a file and not entered.
  EXPECT_EQ(t.fs_glob("srclink*"), base + "/srclink");
  EXPECT_EQ(t.fs_glob("*.rs", "src/sub"), (root / "src/sub").string() + "/lib.rs");
  EXPECT_EQ(t.fs_glob("*.zip"), "No files match `*.zip` under " + base);
}

TEST_F(FsTool, SearchCapsAndSkips) {
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "needle " + std::to_string(i) + "\n";
  touch("many.txt", many);
  auto t = handle();
  std::string out = t.fs_search("needle", false);
  // The headline counts the matches shown, 80, and not the 100 lines that contain the word;
  // "(truncated)" is the only sign that more exist.
  EXPECT_TRUE(out.starts_with("80 matches for `needle` (truncated)\n- `many.txt:1`  needle 1\n"));
  EXPECT_TRUE(out.ends_with("- `many.txt:80`  needle 80"));

  touch("one/a.txt", "  the single hit  \n");
  touch("one/node_modules/x.txt", "single\n");
  touch("one/.git/config", "single\n");
  touch("one/build", "single\n");  // skipped names count for files too
  // The spaces and the 7 bytes of the last word and newline make 1000008 bytes. The file does
  // contain the word, so its absence from the result shows that a file this large is passed over.
  touch("one/big.txt", std::string(1000001, ' ') + "single\n");
  // The hit is printed without its outer blanks, its path is relative to the searched folder, and
  // a count of one takes the singular "match".
  EXPECT_EQ(t.fs_search("single", false, "one"), "1 match for `single`\n- `a.txt:1`  the single hit");
  EXPECT_EQ(t.fs_search("absent", false, "one"), "No matches for `absent` under " + (root / "one").string());
  EXPECT_EQ(t.fs_search(" \t", false), "fs search: empty query");
  // Only the prefix is compared, because the rest of the message describes the particular regex
  // error.
  EXPECT_TRUE(t.fs_search("a(", true).starts_with("fs search: bad regex: "));

  // The third line holds a real backslash followed by "s+". As a regex the query matches the three
  // spaces and the tab but not that backslash; as plain text it matches the third line alone.
  touch("ws/w.txt", "foo   bar\nfoo\tbar\nfoo\\s+bar\n");
  EXPECT_EQ(t.fs_search("foo\\s+bar", true, "ws"), "2 matches for `foo\\s+bar`\n- `w.txt:1`  foo   bar\n- `w.txt:2`  foo\tbar");
  EXPECT_EQ(t.fs_search("foo\\s+bar", false, "ws"), "1 match for `foo\\s+bar`\n- `w.txt:3`  foo\\s+bar");
  std::string long_line = std::string(250, 'q') + " tail";
  touch("long/l.txt", long_line + "\n");
  // The word starts after 250 other characters, so matching uses the whole line and the cut to 200
  // characters is made only for display.
  EXPECT_EQ(t.fs_search("tail", false, "long"), "1 match for `tail`\n- `l.txt:1`  " + std::string(200, 'q'));
}

TEST_F(FsTool, SearchExaminesAtMost4000FilesInNameOrder) {
  // The first 4000 names are f0000 to f3999. The mark in f0100 is among them and the one in f4500
  // is not, so one match is expected although two files hold the word.
  for (int i = 0; i < 5000; ++i) touch("tree/f" + four_digits(i), i == 100 || i == 4500 ? "mark\n" : "x\n");
  EXPECT_EQ(handle().fs_search("mark", false, "tree"), "1 match for `mark`\n- `f0100:1`  mark");
}

TEST_F(FsTool, SearchSurvivesLinkLoops) {
  touch("loop/a.txt", "hit\n");
  // The link points back to its own parent folder. Following it would report the same hit again as
  // again/a.txt, and so on without end.
  fs::create_directory_symlink(root / "loop", root / "loop/again");
  EXPECT_EQ(handle().fs_search("hit", false, "loop"), "1 match for `hit`\n- `a.txt:1`  hit");
}

TEST_F(FsTool, StatAndMeasure) {
  touch("pics/photo.JPG", "12345");
  auto t = handle();
  std::string p = (root / "pics/photo.JPG").string();
  std::string stat = t.fs_stat("pics/photo.JPG");
  EXPECT_TRUE(stat.starts_with("path: " + p + "\nkind: file\nsize: 5\nmodified: ")) << stat;
  EXPECT_TRUE(stat.ends_with("\next: jpg"));
  EXPECT_NE(stat.find("modified: 1"), std::string::npos);  // seconds since 1970, not 0
  // A folder reports size 0 even though it holds a file of 5 bytes.
  std::string dir = t.fs_stat("pics");
  EXPECT_TRUE(dir.starts_with("path: " + (root / "pics").string() + "\nkind: dir\nsize: 0\n"));
  EXPECT_TRUE(dir.ends_with("\next: "));
  EXPECT_TRUE(t.fs_stat("nothing").starts_with("Error: No such file or directory"));
  // A leading dot does not start an extension, and with several dots only the part after the last
  // one counts, in lower case.
  EXPECT_EQ(tools::fs::path_ext(".bashrc"), "");
  EXPECT_EQ(tools::fs::path_ext("a.tar.GZ"), "gz");

  // Measuring counts what lies below the path, so a plain file gives zeros even though it has 5
  // bytes itself.
  EXPECT_EQ(t.fs_measure("pics/photo.JPG"),
            "path: " + p + "\nbytes: 0\nfiles: 0\ndirs: 0\npartial: false");
  touch("m/.h", "abc");
  touch("m/sub/x", "12");
  fs::create_symlink("sub/x", root / "m/link");
  // The 3 bytes of .h and the 2 of sub/x give 5. Hidden files count here, unlike in a glob; the
  // link adds to no total, and the measured folder is not one of its own dirs.
  EXPECT_EQ(t.fs_measure("m"), "path: " + (root / "m").string() + "\nbytes: 5\nfiles: 2\ndirs: 1\npartial: false");
}

TEST_F(FsTool, MeasureStopsAt20000Entries) {
  fs::create_directories(root / "big");
  for (int i = 0; i < 25000; ++i) std::fclose(std::fopen((root / "big" / std::to_string(i)).c_str(), "w"));
  // All entries are empty files, so the entry limit shows directly as the file count, and partial
  // tells that the totals are incomplete.
  EXPECT_EQ(handle().fs_measure("big"),
            "path: " + (root / "big").string() + "\nbytes: 0\nfiles: 20000\ndirs: 0\npartial: true");
}

// The steps depend on each other: the appended log is copied, the copy is moved, and the moved
// file first blocks a mkdir and is then deleted. Keep their order.
TEST_F(FsTool, ChangingOperations) {
  auto t = handle();
  EXPECT_EQ(t.fs_append("new/dir/log.txt", "one\n"), "Appended 4 bytes to " + (root / "new/dir/log.txt").string());
  EXPECT_EQ(t.fs_append("new/dir/log.txt", "two\n"), "Appended 4 bytes to " + (root / "new/dir/log.txt").string());
  EXPECT_EQ(read_file(root / "new/dir/log.txt"), "one\ntwo\n");

  ::chmod((root / "new/dir/log.txt").c_str(), 0640);
  EXPECT_EQ(t.fs_copy("new/dir/log.txt", "copy/log.txt"),
            "Copied 8 bytes " + (root / "new/dir/log.txt").string() + " -> " + (root / "copy/log.txt").string());
  struct stat st {};
  ASSERT_EQ(::stat((root / "copy/log.txt").c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type. Mode 0640 was set on
  // the source just before, so finding it here shows that the copy carries the mode along.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(root / "copy/log.txt"), "one\ntwo\n");
  EXPECT_TRUE(t.fs_copy("new", "x").starts_with("Error: Is a directory"));

  EXPECT_EQ(t.fs_move("copy/log.txt", "moved/log.txt"),
            "Moved " + (root / "copy/log.txt").string() + " -> " + (root / "moved/log.txt").string());
  EXPECT_FALSE(fs::exists(root / "copy/log.txt"));
  EXPECT_TRUE(t.fs_move("copy/none", "y").starts_with("Error: No such file"));

  EXPECT_EQ(t.fs_mkdir("made/deep"), "Created directory " + (root / "made/deep").string());
  // Making a folder that already exists gives the same success answer; a plain file at that place
  // is an error.
  EXPECT_EQ(t.fs_mkdir("made/deep"), "Created directory " + (root / "made/deep").string());
  EXPECT_TRUE(t.fs_mkdir("moved/log.txt").starts_with("Error: "));

  EXPECT_EQ(t.fs_delete("moved/log.txt"), "Deleted " + (root / "moved/log.txt").string());
  EXPECT_FALSE(fs::exists(root / "moved/log.txt"));
  EXPECT_EQ(t.fs_delete("made"), "Error: Is a directory");
  EXPECT_TRUE(fs::exists(root / "made"));
}

TEST_F(FsTool, GuardAndSecrets) {
  auto t = handle();
  t.policy = guard::Policy::Deny;
  t.guard = guard_from(R"j({"paths": [{"pattern": "/private(/|$)", "rule": "deny"}],
                          "secrets": [{"pattern": "sk-[a-z]{10,}", "name": "key"}]})j");
  touch("private/p.txt", "x\n");
  // Every call runs while this list is built, before the first check. The copy from "a" names a
  // source that does not exist, yet a refusal is expected and not a missing-file error.
  for (const std::string& r : {t.fs_stat("private/p.txt"), t.fs_glob("*", "private"), t.fs_search("x", false, "private"),
                               t.fs_copy("private/p.txt", "q.txt"), t.fs_copy("a", "private/q"),
                               t.fs_delete("private/p.txt"), t.fs_append("private/p.txt", "y"),
                               t.fs_mkdir("private/d"), t.fs_move("private/p.txt", "q.txt"), t.fs_measure("private")})
    EXPECT_TRUE(r.starts_with("⛔ the guard refused")) << r;
  EXPECT_TRUE(fs::exists(root / "private/p.txt"));

  touch("k.txt", "KEY=sk-abcdefghijkl\n");
  std::string seen = t.read_file("k.txt");
  // The marks take more than one byte in UTF-8, so the size of the closing one is added to keep
  // the placeholder whole.
  std::string ph = seen.substr(seen.find("«"), seen.find("»") + std::string("»").size() - seen.find("«"));
  // The tool puts the real secret back before writing, and counts those bytes: 6 for "AGAIN=", 15
  // for the key and 1 for the newline make 22.
  EXPECT_EQ(t.fs_append("k.txt", "AGAIN=" + ph + "\n"), "Appended 22 bytes to " + (root / "k.txt").string());
  EXPECT_EQ(read_file(root / "k.txt"), "KEY=sk-abcdefghijkl\nAGAIN=sk-abcdefghijkl\n");
  // A placeholder that stands for no known secret is an error and is not written as literal text.
  EXPECT_TRUE(t.fs_append("k.txt", "«key-111111111111»").starts_with("Error appending: «key-111111111111»"));
}

// Under deny, a folder of the workspace swapped for a link to an outside folder between the
// guard's judgement and the open never lets a file tool read or write outside: the tools
// open the judged place through no link.
TEST_F(FsTool, AFolderSwappedForALinkAfterTheJudgementLeadsNowhere) {
  auto out = core::TempDir::create("tv-outside-");
  ASSERT_TRUE(out.ok());
  const fs::path outside = fs::canonical(out->path());
  write_file(outside / "f.txt", "OUTSIDE-CONTENT");
  touch("inside/f.txt", "INSIDE-CONTENT");
  auto t = handle(false);
  t.policy = guard::Policy::Deny;
  t.guard = guard_from("{}");
  std::atomic<bool> stop{false};
  // Each round moves the real folder away, puts a link in its place, removes the link and moves
  // the folder back. The error_code overloads matter: an exception leaving the thread would end
  // the whole program. fs::remove deletes the link itself, not the folder it points to.
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::rename(root / "inside", root / "inside.real", ec);
      fs::create_directory_symlink(outside, root / "inside", ec);
      fs::remove(root / "inside", ec);
      fs::rename(root / "inside.real", root / "inside", ec);
    }
  });
  int leaked = 0, inside_reads = 0;
  // Calls that land in the middle of a swap may answer with an error, which counts as neither a
  // leak nor a read.
  for (int i = 0; i < 400; ++i) {
    std::string r = t.read_file("inside/f.txt");
    if (r.find("OUTSIDE-CONTENT") != std::string::npos) ++leaked;
    if (r.find("INSIDE-CONTENT") != std::string::npos) ++inside_reads;
    (void)t.write_file("inside/f.txt", "INSIDE-CONTENT");
    (void)t.fs_append("inside/g.txt", "x");
  }
  stop = true;
  // The join must come before the checks, so that nothing moves while they run, and before the
  // thread object is destroyed, which would otherwise terminate the program.
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this the test would also pass if every read had failed.
  EXPECT_GT(inside_reads, 0) << "the folder was readable between swaps";
  EXPECT_EQ(read_file(outside / "f.txt"), "OUTSIDE-CONTENT");
  EXPECT_FALSE(fs::exists(outside / "g.txt"));
}

// Pipes and devices are never read to the end or replaced by a plain file: reading one could
// block or never finish, and renaming over one would remove it.
TEST_F(FsTool, PipesAndDevicesAreNotReadOrReplaced) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  touch("hit.txt", "pipe hit\n");
  auto t = handle();
  const std::string not_regular = "not a regular file (a device, pipe or socket)";
  EXPECT_EQ(t.read_file("pipe"), "Error reading file: " + not_regular);
  EXPECT_EQ(t.read_file("/dev/zero"), "Error reading file: " + not_regular);
  EXPECT_EQ(t.edit_file("pipe", "a", "b"), "Error reading file: " + not_regular);
  EXPECT_EQ(t.fs_copy("pipe", "copy"), "Error: " + not_regular);
  // The query is also the pipe's name: only contents are searched, and the pipe itself is passed
  // over.
  EXPECT_EQ(t.fs_search("pipe", false), "1 match for `pipe`\n- `hit.txt:1`  pipe hit");
  // Nobody reads the pipe, so the write fails; the pipe itself stays.
  EXPECT_EQ(t.write_file("pipe", "x"), "Error writing file: No such device or address");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Regular expressions are tested line by line: anchors match at each line, whatever quick
// test of whole files the search uses first.
TEST_F(FsTool, RegexAnchorsWorkPerLine) {
  touch("rx/a.txt", "x\nfoo bar\nbar foo\n");
  touch("rx/b.txt", "zzz\r\nfoo bar\r\n");
  touch("rx/c.txt", "fo\no bar\n");
  auto t = handle();
  // std::stoi reads the leading number of an answer such as "2 matches for ..." and ignores the
  // rest. An error answer has no number, so it throws and the test fails.
  auto count = [&](const std::string& q) {
    std::string out = t.fs_search(q, true, "rx");
    return out.starts_with("No matches") ? 0 : std::stoi(out);
  };
  EXPECT_EQ(count("^foo"), 2);
  EXPECT_EQ(count("bar$"), 3);  // the CRLF line counts without its carriage return
  // Each line is a subject of its own, so even \A and \z, which ignore line breaks, match at line
  // ends: "foo bar" in two files here, and "bar foo" for \z below.
  EXPECT_EQ(count("\\Afoo"), 2);
  EXPECT_EQ(count("(?i)^FOO"), 2);
  EXPECT_EQ(count("foo\\z"), 1);
  EXPECT_EQ(count("o\\so"), 0);  // across a line break is not within a line
  // The newline that ends a file does not produce an extra empty line.
  EXPECT_EQ(count("^$"), 0);
}
