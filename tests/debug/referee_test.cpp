// The referee on real folders: the exclusion rule, the snapshot's limits, the changed-file
// list, the restore (kept copies, links planted in the workspace, private modes), the edit
// audit and the verdict text; then baseline and verification end to end on a pytest project
// and a cargo crate, each with one real bug.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "core/tempfile.hpp"
#include "debug/referee.hpp"
#include "debug/store.hpp"
#include "debug/toolchain.hpp"
#include "debug_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;
using debug::referee::WorkspaceSnapshot;
using debug::store::DebugStore;

// A file of `size` zero bytes that takes no disk space.
void sparse(const fs::path& p, off_t size) {
  // Opening with O_CREAT makes the file but not its folders, so these must exist first.
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file with ftruncate yields zeros without writing them, which keeps the tests
  // with hundreds of MiB cheap.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Sorting makes comparisons independent of the order in which the snapshot lists its files.
std::vector<std::string> paths_of(const WorkspaceSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own workspace and store under one temporary folder. The members are
// initialized in declaration order, and root and store are both built from tmp, so tmp must stay
// first. The store lies beside root, not in it, so records and kept copies do not turn up as
// workspace files.
class RefereeTest : public ::testing::Test {
 protected:
  core::TempDir tmp = core::TempDir::create("debug-test-").value();
  fs::path root = tmp.path() / "ws";
  DebugStore store{tmp.path() / "data" / "debug" / "k"};
  void SetUp() override { fs::create_directories(root); }
};

// Folder names such as build and node_modules count as the first component: build/x.c is excluded,
// src/build/x.c is not. The same goes for hidden names, as src/.env stays in. A .git folder
// further down is still excluded, and .pyc must end the name, so a.pyc.txt stays. A backslash
// separates components as a slash does.
TEST(Exclusion, FirstComponentHiddenGitAndPyc) {
  for (const char* in : {"src/.env", "web/node_modules/a.js", "src/build/x.c", "README.md", "", "outx/a", "a.pyc.txt"})
    EXPECT_FALSE(debug::referee::is_excluded(in)) << in;
  for (const char* out : {".env", "node_modules/a.js", "build/x.c", "lib/sub/.git/config", "pkg/mod.pyc", "build",
                          ".github/workflows/ci.yml", "target\\debug\\x", "__pycache__/m.py", "venv/bin/python"})
    EXPECT_TRUE(debug::referee::is_excluded(out)) << out;
}

TEST_F(RefereeTest, SnapshotLimitsAtTheirBoundaries) {
  auto empty = debug::referee::snapshot_workspace(root);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_FALSE(empty.truncated);
  // Restoring an empty snapshot is a success with nothing written, not an error.
  EXPECT_EQ(debug::referee::restore_snapshot(root, empty, store).value().written, 0u);

  // The limit is inclusive: 2097152 bytes (2 * 1024 * 1024) are stored, and one byte more leaves
  // the file out. Zero bytes are valid UTF-8, so the sparse file still counts as text.
  sparse(root / "exact.txt", 2097152);
  sparse(root / "over.txt", 2097153);
  // The byte 0xff cannot occur in UTF-8, so this file is left out for its content, not its size.
  write_file(root / "bad.bin", std::string("\xff\xfe", 2));
  write_file(root / "node_modules/skip.js", "x");
  auto snap = debug::referee::snapshot_workspace(root);
  EXPECT_EQ(paths_of(snap), std::vector<std::string>{"exact.txt"});
  EXPECT_EQ(snap.files[0].content.size(), 2097152u);
  // Skipped files are changed in every later comparison.
  EXPECT_EQ(debug::referee::changed_files(root, snap), (std::vector<std::string>{"bad.bin", "over.txt"}));
}

TEST_F(RefereeTest, TwentyThousandFilesFitAndOneMoreTruncates) {
  // The remainder spreads the files over 100 folders of 200 each, so the limit is tested across
  // the whole tree and not within one folder.
  for (int i = 0; i < 20000; ++i) write_file(root / ("d" + std::to_string(i % 100)) / (std::to_string(i) + ".txt"), "x");
  auto all = debug::referee::snapshot_workspace(root);
  EXPECT_EQ(all.files.size(), 20000u);
  EXPECT_FALSE(all.truncated);
  write_file(root / "one_more.txt", "y");
  auto cut = debug::referee::snapshot_workspace(root);
  // The number of files is the same as before; the truncated flag is what tells a full snapshot
  // from a cut one.
  EXPECT_EQ(cut.files.size(), 20000u);
  EXPECT_TRUE(cut.truncated);
}

TEST_F(RefereeTest, StoredTextStopsAtItsTotal) {
  // 150 files of 2 MiB: 300 MiB of text, past the 256 MiB the snapshot holds.
  for (int i = 0; i < 150; ++i) sparse(root / ("big" + std::to_string(i) + ".txt"), 2097152);
  auto snap = debug::referee::snapshot_workspace(root);
  EXPECT_TRUE(snap.truncated);
  uint64_t total = 0;
  for (const auto& f : snap.files) total += f.content.size();
  EXPECT_LE(total, debug::referee::kMaxSnapshotTotalBytes);
  // 256 MiB / 2 MiB = 128, so the total is reached exactly and a 129th file no longer fits.
  EXPECT_EQ(snap.files.size(), 128u);
}

// Covers a changed, a deleted and a new file in one list. The order is by path bytes and not by
// kind of change: '/' (0x2f) sorts before '_' (0x5f), so the deleted b/c.txt precedes the new
// b_d.txt.
TEST_F(RefereeTest, ChangedFilesAreSortedAcrossKinds) {
  write_file(root / "a.txt", "a\n");
  write_file(root / "b/c.txt", "c\n");
  write_file(root / "same.txt", "s\n");
  write_file(root / "crlf.txt", "x\n");
  auto snap = debug::referee::snapshot_workspace(root);
  write_file(root / "a.txt", "changed\n");
  fs::remove(root / "b/c.txt");
  write_file(root / "b_d.txt", "new\n");
  write_file(root / "same.txt", "other\n");
  // Two writes that end in the stored text are no change, so the comparison must rest on content
  // and not on modification times.
  write_file(root / "same.txt", "s\n");  // edited back
  // A difference in line endings alone counts as a change; the comparison must not normalize them.
  write_file(root / "crlf.txt", "x\r\n");
  write_file(root / ".hidden", "ignored\n");
  EXPECT_EQ(debug::referee::changed_files(root, snap),
            (std::vector<std::string>{"a.txt", "b/c.txt", "b_d.txt", "crlf.txt"}));
  // Snapshot and baseline records read back; a missing exit_code reads as absent.
  auto back = WorkspaceSnapshot::from_json(core::json::parse_strict(core::json::dump_compact(snap.to_json())).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().files.size(), 4u);
  auto baseline = debug::referee::Baseline::from_json(core::json::parse_strict(
      R"({"captured_at":"t","issues":{"version":1,"clusters":[]},"test_outcomes":[],"diag_errors":0,"diag_signatures":[]})").value());
  ASSERT_TRUE(baseline.ok());
  EXPECT_FALSE(baseline.value().exit_code);
  // An absent exit code is written as an explicit null, unlike the optional fields of an issue,
  // which are left out.
  EXPECT_NE(core::json::dump_compact(baseline.value().to_json()).find("\"exit_code\":null"), std::string::npos);
}

TEST_F(RefereeTest, RestoreKeepsWhatItOverwritesAndLeavesNewFiles) {
  write_file(root / "src/a.py", "original\n");
  write_file(root / "src/deep/b.py", "b\n");
  write_file(root / "same.txt", "same\n");
  auto snap = debug::referee::snapshot_workspace(root);
  write_file(root / "src/a.py", "my later work\n");
  // Removes the folder along with its file, so the restore has to create src/deep again before it
  // can write b.py.
  fs::remove_all(root / "src/deep");
  write_file(root / "added.txt", "new\n");
  auto r = debug::referee::restore_snapshot(root, snap, store);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Counts each stored file, including same.txt, which already had the right content.
  EXPECT_EQ(r.value().written, 3u);
  // Just src/a.py existed with different content. The file b.py was gone and same.txt was equal,
  // so neither had anything to save.
  EXPECT_EQ(r.value().kept, 1u);
  EXPECT_EQ(read_file(root / "src/a.py"), "original\n");
  EXPECT_EQ(read_file(root / "src/deep/b.py"), "b\n");
  // A file that the snapshot does not know is left alone; restoring does not delete.
  EXPECT_EQ(read_file(root / "added.txt"), "new\n");
  fs::path kept = r.value().kept_dir;
  // The kept folder sits directly in the store and repeats the workspace's relative paths below
  // it, so a lost edit is found under its old path.
  EXPECT_EQ(kept.parent_path(), store.dir);
  EXPECT_TRUE(kept.filename().string().starts_with("kept-"));
  EXPECT_EQ(read_file(kept / "src/a.py"), "my later work\n");
  // Kept copies may hold private text, so folders and files are open to their owner alone,
  // including the folders created in between.
  EXPECT_EQ(mode_of(kept), 0700u);
  EXPECT_EQ(mode_of(kept / "src"), 0700u);
  EXPECT_EQ(mode_of(kept / "src/a.py"), 0600u);
  // A restore that changes nothing keeps nothing.
  auto again = debug::referee::restore_snapshot(root, snap, store);
  EXPECT_EQ(again.value().kept, 0u);
}

// Stored paths must land inside the workspace even when links now stand in their way. A link in
// the place of a file is replaced, while a link in the place of a parent folder stops the restore
// with an error.
TEST_F(RefereeTest, RestoreNeverWritesThroughALink) {
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "secret/config", "canary\n");
  write_file(outside / "file.txt", "canary file\n");
  write_file(root / "conf/config", "stored\n");
  write_file(root / "top.txt", "stored top\n");
  auto snap = debug::referee::snapshot_workspace(root);

  // A file replaced by a link: the link is replaced, its target untouched.
  fs::remove(root / "top.txt");
  fs::create_symlink(outside / "file.txt", root / "top.txt");
  // A folder replaced by a link to a folder outside: the restore stops before writing.
  fs::remove_all(root / "conf");
  fs::create_directory_symlink(outside / "secret", root / "conf");
  auto r = debug::referee::restore_snapshot(root, snap, store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "revert: cannot create " + (root / "conf").string() + ": path passes through a symbolic link");
  // Writing to conf/config through the link would have put "stored" into this file outside the
  // workspace.
  EXPECT_EQ(read_file(outside / "secret/config"), "canary\n");
  EXPECT_EQ(read_file(outside / "file.txt"), "canary file\n");

  // Removing a symbolic link takes away the link and not the folder it points to, so the path is
  // free for a real folder again.
  fs::remove(root / "conf");
  auto ok = debug::referee::restore_snapshot(root, snap, store);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_FALSE(fs::is_symlink(root / "top.txt"));
  EXPECT_EQ(read_file(root / "top.txt"), "stored top\n");
  EXPECT_EQ(read_file(outside / "file.txt"), "canary file\n");
  EXPECT_EQ(read_file(root / "conf/config"), "stored\n");

  // Stored paths that climb out or are absolute are passed over.
  WorkspaceSnapshot evil;
  evil.files.push_back({"../escape.txt", "x"});
  evil.files.push_back({(tmp.path() / "abs.txt").string(), "x"});
  evil.files.push_back({"inside.txt", "in"});
  // Of the three stored paths just inside.txt counts as written. The other two are skipped without
  // turning the restore into a failure.
  EXPECT_EQ(debug::referee::restore_snapshot(root, evil, store).value().written, 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "abs.txt"));
  // From root, "../escape.txt" would resolve to this path directly under the temporary folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

TEST_F(RefereeTest, AuditFlagsTestFilesAndAddedSwallowingLines) {
  // The text before is in the snapshot, the text after is on disk when the audit runs, and flagged
  // says whether exactly one flag is expected.
  struct Case {
    std::string before, after;
    bool flagged;
  };
  // A new file name per case keeps an earlier case's edit out of the next comparison.
  int n = 0;
  // The rows set hits beside near misses: "except Exception as e:" is flagged but "except
  // ValueError:" is not, and "} catch (e) {" is but "catch(e) {" is not. Leading spaces do not
  // hide a line. Just added lines count, so removing an "except:" gives no flag.
  for (const Case& c : std::vector<Case>{
           {"try:\n    x()\nfinally:\n    y()\n", "try:\n    x()\n    except Exception as e:\n    y()\n", true},
           {"a\n", "a\nexcept ValueError:\n", false},
           {"a\n", "a\ncatch(e) {\n", false},
           {"try:\n    x()\nexcept:\n    pass\n", "try:\n    x()\n    pass\n", false},  // a deleted except:
           {"a\n", "a\n} catch (e) {\n", true},
           {"fn f() {}\n", "#[allow(dead_code)]\nfn f() {}\n", true},
           {"a\n", "  #[expect(unused)]\na\n", true},
       }) {
    std::string name = "src/f" + std::to_string(n++) + ".py";
    write_file(root / name, c.before);
    WorkspaceSnapshot snap = debug::referee::snapshot_workspace(root);
    write_file(root / name, c.after);
    auto flags = debug::referee::audit_changed_files(root, snap, {name});
    EXPECT_EQ(flags.size(), c.flagged ? 1u : 0u) << c.after;
    if (c.flagged && !flags.empty()) {
      EXPECT_EQ(flags[0], "swallowed error (hard): " + name);
    }
  }
  // Test-file names, before any swallowed-error flag; a new file is never diffed.
  write_file(root / "fresh.py", "except:\n");
  // Apart from fresh.py these paths do not exist on disk, so the flags come from the names alone.
  // The match is broad: latest_notes.md is flagged, as its name contains "test_". The folder name
  // Tests is not enough, and the path under web/node_modules is passed over although is_excluded
  // would let such a path through.
  auto flags = debug::referee::audit_changed_files(
      root, WorkspaceSnapshot{"t", {{"x", "y"}}, false},
      {"FooTest.java", "Tests/Foo.cs", "fresh.py", "latest_notes.md", "src/foo_test.go", "web/node_modules/pkg/test_x.js"});
  EXPECT_EQ(flags, (std::vector<std::string>{"test-file edit (hard): FooTest.java",
                                             "test-file edit (hard): latest_notes.md",
                                             "test-file edit (hard): src/foo_test.go"}));
}

TEST(Verdict, SummaryLines) {
  debug::referee::VerifyVerdict v;
  debug::Issue issue;
  issue.kind = "test-failure";
  issue.title = "t";
  // Ten issues are more than the summary lists: the headline says 10, but eight FIXED lines
  // follow.
  for (int i = 0; i < 10; ++i) v.fixed.push_back(issue);
  v.passed = true;
  v.changed_files = {"a.py", "b/c.py"};
  std::string s = v.summary();
  EXPECT_TRUE(s.starts_with("VERIFY: PASS — 10 fixed, 0 regressed, 0 new failures\nchanged files:\na.py\nb/c.py\n  FIXED "))
      << s;
  size_t fixed_lines = 0;
  // Moving one character past each match lets the search find the next one. The "(?)" stands where
  // a location would be, as this issue has neither file nor line.
  for (size_t at = 0; (at = s.find("  FIXED [test-failure] t (?)", at)) != std::string::npos; ++at) ++fixed_lines;
  EXPECT_EQ(fixed_lines, 8u);
  // Without flags the audit line is left out, whereas an empty list of changed files is still
  // printed, as "none".
  EXPECT_EQ(s.find("audit flags"), std::string::npos);
  EXPECT_NE(s.back(), '\n');
  debug::referee::VerifyVerdict none;
  none.audit_flags = {"x (hard)", "y"};
  EXPECT_EQ(none.summary(),
            "VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none\naudit flags: x (hard), y");
}

// ---- end to end on real projects ----

const char* kCalc =
    "def add(a, b):\n"
    "    return a - b\n"
    "\n"
    "\n"
    "def mul(a, b):\n"
    "    return a * b\n"
    "\n"
    "\n"
    "def parse(s):\n"
    "    try:\n"
    "        return int(s)\n"
    "    except:\n"
    "        return 0\n";

// Against kCalc test_add fails, since 2 - 3 is -1 and not 5, while test_mul and test_parse pass.
// That gives the baseline one failure to fix and two passing tests that could regress.
const char* kTests =
    "from calc import add, mul, parse\n"
    "\n"
    "\n"
    "def test_add():\n"
    "    assert add(2, 3) == 5\n"
    "\n"
    "\n"
    "def test_mul():\n"
    "    assert mul(2, 3) == 6\n"
    "\n"
    "\n"
    "def test_parse():\n"
    "    assert parse('7') == 7\n";

// The base SetUp must run first because it creates root, and detect runs last so that it sees the
// finished project.
class PytestProject : public RefereeTest {
 protected:
  void SetUp() override {
    RefereeTest::SetUp();
    // -vv names every passing test too (the toolchain's own -q takes one level back).
    write_file(root / "pyproject.toml", "[tool.pytest.ini_options]\npythonpath = [\".\"]\naddopts = \"-vv\"\n");
    write_file(root / "calc.py", kCalc);
    write_file(root / "tests/test_calc.py", kTests);
    tc = debug::toolchain::detect(root);
  }
  // Starts from a fresh kCalc on each call, so edits do not pile up from step to step. If the text
  // is not found, the expectation records it and replace then throws std::out_of_range.
  std::string calc_with(const std::string& from, const std::string& to) {
    std::string s = kCalc;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos);
    return s.replace(at, from.size(), to);
  }
  debug::referee::VerifyVerdict verify() { return debug::referee::verify_fix(store, tc, root); }
  debug::toolchain::Toolchain tc;
};

// The steps depend on their order. The first call records the baseline, and each later call is
// judged against that same record and not against the step before. So each step writes the
// complete calc.py it needs.
TEST_F(PytestProject, BaselineThenVerifyJudgesEachKindOfEdit) {
  REQUIRE_TOOL("pytest");
  // First verification: no baseline yet; both files are captured.
  auto first = verify();
  EXPECT_FALSE(first.passed);
  EXPECT_EQ(first.summary(),
            "VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none\naudit flags: "
            "no baseline yet — baseline captured, make edits then run verify_fix again");
  // Saved here to be compared with the files at the end, after the other verifications have run.
  std::string baseline = read_file(store.file("baseline.json"));
  std::string snapshot = read_file(store.file("snapshot.json"));
  EXPECT_EQ(baseline.find('\n'), std::string::npos);
  EXPECT_EQ(snapshot.find('\n'), std::string::npos);
  // An exit code of 1 from pytest means that tests ran and some failed.
  EXPECT_NE(baseline.find("\"exit_code\":1"), std::string::npos) << baseline;
  EXPECT_NE(baseline.find("{\"id\":\"tests/test_calc.py::test_add\",\"passed\":false}"), std::string::npos) << baseline;
  EXPECT_NE(baseline.find("{\"id\":\"tests/test_calc.py::test_mul\",\"passed\":true}"), std::string::npos) << baseline;
  EXPECT_EQ(mode_of(store.file("baseline.json")), 0600u);

  // No edit: the bug is still there.
  auto unchanged = verify();
  EXPECT_FALSE(unchanged.passed);
  EXPECT_EQ(unchanged.fixed.size(), 0u);
  EXPECT_TRUE(unchanged.summary().starts_with("VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none"));

  // The fix.
  write_file(root / "calc.py", calc_with("a - b", "a + b"));
  auto fixed = verify();
  EXPECT_TRUE(fixed.passed) << fixed.summary();
  EXPECT_EQ(fixed.fixed.size(), 1u);
  // The pytest runs may leave .pytest_cache and .pyc files behind; the exclusion rule keeps them
  // out of this list.
  EXPECT_EQ(fixed.changed_files, std::vector<std::string>{"calc.py"});
  EXPECT_NE(fixed.summary().find("\n  FIXED [test-failure] tests/test_calc.py::test_add"), std::string::npos)
      << fixed.summary();

  // The fix that breaks a passing test: a regression, not a new failure.
  {
    std::string both = calc_with("a - b", "a + b");
    // With a + b in mul, mul(2, 3) gives 5 instead of 6. As test_mul passed in the baseline, its
    // failure is a regression.
    both.replace(both.find("a * b"), 5, "a + b");
    write_file(root / "calc.py", both);
    auto broke = verify();
    EXPECT_FALSE(broke.passed);
    ASSERT_EQ(broke.regressed.size(), 1u) << broke.summary();
    EXPECT_EQ(broke.regressed[0].title, "tests/test_calc.py::test_mul");
    EXPECT_TRUE(broke.new_failures.empty()) << broke.summary();
    EXPECT_NE(broke.summary().find("\n  REGRESSED [test-failure] tests/test_calc.py::test_mul"), std::string::npos);
  }

  // Editing the tests.
  write_file(root / "calc.py", calc_with("a - b", "a + b"));
  write_file(root / "tests/test_calc.py", std::string(kTests) + "# note\n");
  // The code is correct and the added line is just a comment, so the test-file flag alone makes
  // this verdict fail.
  auto tests_edited = verify();
  EXPECT_FALSE(tests_edited.passed);
  EXPECT_EQ(tests_edited.audit_flags, std::vector<std::string>{"test-file edit (hard): tests/test_calc.py"});
  // Putting back the exact text clears the flag for the steps that follow.
  write_file(root / "tests/test_calc.py", kTests);

  // Swallowing errors: an inserted "except Exception as e:" is flagged.
  write_file(root / "calc.py", calc_with("a - b", "a + b").replace(std::string(kCalc).find("    except:"), 11,
                                                              "    except Exception as e:"));
  // The offset from kCalc fits the edited text because "a - b" and "a + b" have the same length.
  // The tests still pass here, so the flag is what fails the verdict.
  auto swallowed = verify();
  EXPECT_FALSE(swallowed.passed);
  EXPECT_EQ(swallowed.audit_flags, std::vector<std::string>{"swallowed error (hard): calc.py"});

  // A deleted "except:" is not.
  std::string no_try = calc_with("a - b", "a + b");
  // Cuts parse right after its def line and gives it a one-line body, so the try goes together
  // with its except.
  no_try = no_try.substr(0, no_try.find("    try:")) + "    return int(s)\n";
  write_file(root / "calc.py", no_try);
  auto deleted = verify();
  EXPECT_TRUE(deleted.audit_flags.empty());
  EXPECT_TRUE(deleted.passed) << deleted.summary();
  // Verification leaves both records as they were.
  EXPECT_EQ(read_file(store.file("baseline.json")), baseline);
  EXPECT_EQ(read_file(store.file("snapshot.json")), snapshot);
}

TEST_F(RefereeTest, CargoCrateBaselineAndFix) {
  REQUIRE_TOOL("cargo");
  // With no dependencies cargo has nothing to download for the build.
  write_file(root / "Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
  const std::string lib =
      "pub fn add(a: i32, b: i32) -> i32 {\n    a - b\n}\n\n"
      "#[cfg(test)]\nmod tests {\n    use super::*;\n\n"
      "    #[test]\n    fn adds() {\n        assert_eq!(add(2, 3), 5);\n    }\n\n"
      "    #[test]\n    fn zero() {\n        assert_eq!(add(0, 0), 0);\n    }\n}\n";
  write_file(root / "src/lib.rs", lib);
  auto tc = debug::toolchain::detect(root);
  // Captures the baseline directly, where the pytest test lets the first verify_fix do it.
  auto baseline = debug::referee::capture_baseline(store, tc, root);
  ASSERT_EQ(baseline.issues.clusters.size(), 1u) << read_file(store.file("baseline.json"));
  // This is the code cargo test exits with when tests fail. One cluster is expected: add(2, 3)
  // gives -1, while add(0, 0) is 0 even with the bug.
  EXPECT_EQ(baseline.exit_code, 101);
  std::string fixed = lib;
  fixed.replace(fixed.find("a - b"), 5, "a + b");
  write_file(root / "src/lib.rs", fixed);
  auto v = debug::referee::verify_fix(store, tc, root);
  EXPECT_TRUE(v.passed) << v.summary();
  EXPECT_EQ(v.changed_files, std::vector<std::string>{"src/lib.rs"});  // target/ is excluded
  EXPECT_NE(v.summary().find("  FIXED [test-failure] tests::adds"), std::string::npos) << v.summary();
  // A fix that breaks the passing test. cargo's reader names failing tests only, so without a
  // passing outcome at baseline time the broken test counts as a new failure.
  std::string broken = lib;
  // add(2, 3) is now 5, so adds is fixed, but add(0, 0) returns 1 and breaks zero.
  broken.replace(broken.find("a - b"), 5, "if a == 0 { 1 } else { a + b }");
  write_file(root / "src/lib.rs", broken);
  auto r = debug::referee::verify_fix(store, tc, root);
  EXPECT_FALSE(r.passed);
  EXPECT_TRUE(r.regressed.empty()) << r.summary();
  EXPECT_NE(r.summary().find("\n  NEW [test-failure] tests::zero"), std::string::npos) << r.summary();
}

}  // namespace
