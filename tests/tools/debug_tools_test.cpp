// The seven debug tools on the tool handle over real workspaces: the refusals, the answers'
// texts, and snapshot and revert with what the revert keeps aside.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "debug/store.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Workspaces sit under ws/ in the test's data directory, so each test names its own folder and
// builds only the files it needs.
class DebugToolsTest : public testing_support::DataDirTest {
 protected:
  // A nullopt folder is passed on as it is, which is how a test reaches the refusal for a missing
  // working directory.
  tools::Tools handle(std::optional<fs::path> wd) const {
    return tools::Tools(tools::ToolContext{std::move(wd), std::nullopt}, nullptr, nullptr, "s1", "m1");
  }
  fs::path ws(const std::string& name) const { return dir() / "ws" / name; }
  // Writes exactly three files, a number the snapshot test counts on. add subtracts on purpose:
  // add(2, 3) gives -1 instead of 5, so test_add fails, while mul(2, 3) gives 6 and test_mul
  // passes.
  void python_project(const fs::path& root) {
    // The pythonpath entry puts the project root on the import path; without it the tests in
    // tests/ could not import calc.
    write_file(root / "pyproject.toml", "[tool.pytest.ini_options]\npythonpath = [\".\"]\naddopts = \"--tb=short\"\n");
    write_file(root / "calc.py", "def add(a, b):\n    return a - b\n\n\ndef mul(a, b):\n    return a * b\n");
    write_file(root / "tests/test_calc.py",
        "from calc import add, mul\n\n\ndef test_add():\n    assert add(2, 3) == 5\n\n\n"
        "def test_mul():\n    assert mul(2, 3) == 6\n");
  }
};

// Braced initializers are evaluated left to right, so the tools run in the written order and
// revert comes after snapshot.
std::vector<std::string> every_answer(const tools::Tools& t) {
  return {t.debug_run_tests(), t.debug_issues_find(), t.debug_rank_suspects(), t.debug_coverage_report(),
          t.debug_verify_fix(), t.debug_snapshot(), t.debug_revert()};
}

TEST_F(DebugToolsTest, RefusalsWithoutAFolderOrAToolchain) {
  // The answers are strings of their own, so the temporary handle may be gone before the loop body
  // runs.
  for (const auto& a : every_answer(handle(std::nullopt))) EXPECT_EQ(a, "debug tools need a working directory");
  write_file(ws("readme") / "README.md", "hi\n");
  for (const auto& a : every_answer(handle(ws("readme"))))
    EXPECT_EQ(a, "no recognized toolchain in this workspace (Cargo.toml / pyproject.toml / package.json / go.mod / "
                 "pom.xml)");
  // Refused calls leave no debug folder behind. This has to be checked before the accepted
  // workspaces below, whose calls could create one.
  EXPECT_FALSE(fs::exists(dir() / "debug"));
  // pytest.ini and build.gradle are accepted although the text does not name them.
  write_file(ws("ini") / "pytest.ini", "[pytest]\n");
  // Getting the tool's own "nothing recorded" answer, not the toolchain refusal, is what shows the
  // marker file was accepted.
  EXPECT_EQ(handle(ws("ini")).debug_rank_suspects(),
            "no failing executions recorded yet — run `run_tests` or `issues_find` first");
  write_file(ws("gradle") / "build.gradle", "\n");
  EXPECT_EQ(handle(ws("gradle")).debug_revert(),
            "no snapshot to revert from — run `debug_snapshot` or start a debug run first");
  // A Node workspace has no coverage command.
  write_file(ws("node") / "package.json", "{}\n");
  EXPECT_EQ(handle(ws("node")).debug_coverage_report(),
            "no coverage data — the workspace's coverage tool is unavailable or produced no output");
}

TEST_F(DebugToolsTest, RunTestsFindAndRankOnAPytestProject) {
  if (std::system("pytest --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pytest is not installed";
  auto root = ws("py");
  python_project(root);
  auto t = handle(root);
  std::string run = t.debug_run_tests();
  // The quiet output names the failing test only.
  EXPECT_TRUE(run.starts_with("tests: 0 passed, 1 failed, 0 skipped (exit 1)\n")) << run;
  EXPECT_NE(run.find("test_add"), std::string::npos) << run;
  // The failure went to the log, and the ranking reads its stack.
  auto store = debug::store::DebugStore::for_workspace(root, dir());
  // The tail may return up to 10 rows, so a size of 1 means one failure was logged, not merely at
  // least one.
  EXPECT_EQ(store.read_jsonl_tail(store.file("results.jsonl"), 10).size(), 1u);
  EXPECT_NE(t.debug_rank_suspects().find("failures, frame"), std::string::npos)
      << t.debug_rank_suspects() << "\n" << read_file(store.file("results.jsonl"));
  std::string found = t.debug_issues_find(1);
  EXPECT_TRUE(found.starts_with("issues (")) << found;
  // The answer has two parts with a blank line between them: the issues, then the statistics for
  // the probes, which are also kept on disk in bandit.json.
  EXPECT_NE(found.find("\n\noracle learning (which probe pays):\n"), std::string::npos) << found;
  EXPECT_NE(found.find("plays=1"), std::string::npos) << found;
  EXPECT_TRUE(fs::exists(store.file("bandit.json")));
  // A target that would be read as an option is refused before anything runs.
  write_file(dir() / "keep" / "x.txt", "mine");
  // The leading space checks that the option is recognized behind blanks too. pytest clears an
  // existing --basetemp folder, so letting this through would delete x.txt.
  EXPECT_EQ(t.debug_run_tests(" --basetemp=" + (dir() / "keep").string()),
            "run_tests: the target must be a test file or a test name filter, not an option (it begins with \"-\")");
  EXPECT_EQ(read_file(dir() / "keep" / "x.txt"), "mine");
  // A filter narrows the run to one file.
  EXPECT_TRUE(t.debug_run_tests("tests/test_calc.py::test_mul").starts_with("tests: 0 passed, 0 failed, 0 skipped (exit 0)"));
}

TEST_F(DebugToolsTest, ATestCommandThatCannotStartHasNoExitCode) {
  auto root = ws("nopytest");
  python_project(root);
  // getenv returns a pointer that a later setenv may invalidate, so the value is copied before
  // PATH changes.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  fs::create_directories(dir() / "empty-bin");
  ::setenv("PATH", (dir() / "empty-bin").c_str(), 1);
  // Both answers are collected first and checked only after PATH is restored, so the changed PATH
  // covers just these two calls.
  std::string run = handle(root).debug_run_tests();
  std::string cov = handle(root).debug_coverage_report();
  ::setenv("PATH", saved.c_str(), 1);
  // A command that never started reports n/a; an exit code of 0 would read like a run that passed.
  EXPECT_TRUE(run.starts_with("tests: 0 passed, 0 failed, 0 skipped (exit n/a)\n")) << run;
  EXPECT_EQ(cov, "no coverage data — the workspace's coverage tool is unavailable or produced no output");
}

TEST_F(DebugToolsTest, SnapshotThenRevertKeepsTheOverwrittenVersions) {
  auto root = ws("snap");
  python_project(root);
  // Nine modules plus the project's three files make the 12 files named in the answers below.
  for (int i = 0; i < 9; ++i) write_file(root / "src" / ("m" + std::to_string(i) + ".py"), "x = " + std::to_string(i) + "\n");
  auto t = handle(root);
  EXPECT_EQ(t.debug_revert(), "no snapshot to revert from — run `debug_snapshot` or start a debug run first");
  EXPECT_EQ(t.debug_snapshot(), "snapshot of 12 files captured");
  // Nothing changed: nothing is kept.
  EXPECT_EQ(t.debug_revert(), "reverted 12 files from snapshot");
  // calc.py is in the snapshot and new_file.py is not, so the next revert must overwrite the first
  // and leave the second alone.
  write_file(root / "calc.py", "my later edit\n");
  write_file(root / "new_file.py", "added\n");
  // The count stays 12 although one file differed: it covers the files of the snapshot, not those
  // that had changed.
  std::string answer = t.debug_revert();
  auto store = debug::store::DebugStore::for_workspace(root, dir());
  const std::string prefix = "reverted 12 files from snapshot (overwritten versions kept in " + store.dir.string() + "/kept-";
  // These two are ASSERTs because the path is cut out of the answer by position below, which needs
  // both the store's path and the closing bracket to be there.
  ASSERT_TRUE(answer.starts_with(prefix)) << answer;
  ASSERT_EQ(answer.back(), ')');
  // Takes the text from the store's path up to the closing bracket. In an answer of 100 characters
  // with the path at 60, the length is 100 - 1 - 60 = 39, which ends just before the bracket at
  // 99.
  fs::path kept = answer.substr(answer.find(store.dir.string()), answer.size() - 1 - answer.find(store.dir.string()));
  EXPECT_EQ(read_file(kept / "calc.py"), "my later edit\n");
  // rfind with position 0 can match only at the start, so 0 means the file begins with its old
  // text again.
  EXPECT_EQ(read_file(root / "calc.py").rfind("def add", 0), 0u);
  EXPECT_EQ(read_file(root / "new_file.py"), "added\n");
  // A snapshot that cannot be written says so.
  fs::remove(store.file("snapshot.json"));
  // A folder with something in it can neither be opened for writing as a file nor be replaced by
  // renaming a file over it, so the write has to fail.
  fs::create_directories(store.file("snapshot.json") / "blocker");
  EXPECT_TRUE(t.debug_snapshot().starts_with("snapshot failed: ")) << t.debug_snapshot();
}

TEST_F(DebugToolsTest, AStoppedRunKillsTheRunningTestCommand) {
  if (std::system("pytest --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pytest is not installed";
  auto root = ws("slow");
  python_project(root);
  // The sleep of 120 seconds is far above the unscaled limit of 20 seconds below, so finishing
  // early shows that the command was stopped.
  write_file(root / "tests/test_slow.py", "import time\n\n\ndef test_slow():\n    time.sleep(120)\n");
  auto t = handle(root);
  t.interrupt = std::make_shared<std::atomic<bool>>(false);
  // The thread captures its own shared pointer to the flag and does not touch the handle while the
  // run is using it.
  auto flag = t.interrupt;
  std::thread stopper([flag] {
    // The delay gives the test command time to start, so that the stop arrives during the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  std::string run = t.debug_run_tests();
  auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(20 * testing_support::kTimeScale)) << run;
  // A killed command has no exit code either, so it is reported like one that could not start.
  EXPECT_NE(run.find("(exit n/a)"), std::string::npos) << run;
}

TEST_F(DebugToolsTest, VerifyFixFirstCapturesTheBaseline) {
  if (std::system("pytest --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pytest is not installed";
  auto root = ws("verify");
  python_project(root);
  auto t = handle(root);
  // With no baseline to compare against, the first call fails with zero counts and stores the
  // current results, in which test_add fails.
  EXPECT_EQ(t.debug_verify_fix(),
            "VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none\naudit flags: no baseline yet — "
            "baseline captured, make edits then run verify_fix again");
  // Now add(2, 3) gives 5. test_add goes from failing to passing, which makes 1 fixed, and calc.py
  // is the one file that differs from the baseline.
  write_file(root / "calc.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n");
  std::string second = t.debug_verify_fix();
  EXPECT_TRUE(second.starts_with("VERIFY: PASS — 1 fixed, 0 regressed, 0 new failures\nchanged files:\ncalc.py\n  FIXED "))
      << second;
}

}  // namespace
