// The three oracles' runs with small shell commands standing in for the tools: what reaches
// the readers (both streams, the exit code, the runner's own messages) and the empty
// results of a missing command, a missing tool, a time-out and a report on stderr only.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "debug/oracles/checks.hpp"
#include "debug/oracles/runner.hpp"
#include "debug/oracles/tests.hpp"
#include "test_support.hpp"

namespace {

using debug::toolchain::CommandSpec;
using debug::toolchain::Language;
using debug::toolchain::TestRunner;
using debug::toolchain::Toolchain;

CommandSpec sh(const std::string& script, TestRunner runner = TestRunner::Generic) {
  return CommandSpec{{"sh", "-c", script, "sh"}, runner};
}

TEST(DebugOracleRuns, TestRunsReadBothStreamsAndTheExitCode) {
  auto dir = core::TempDir::create("tv-oracle");
  ASSERT_TRUE(dir.ok());
  const auto root = dir->path();

  auto none = debug::oracles::run_tests(std::nullopt, root, std::string("x"), 5);
  EXPECT_TRUE(none.cases.empty());
  EXPECT_FALSE(none.exit_code);
  EXPECT_EQ(none.passed + none.failed + none.skipped, 0u);

  auto generic = debug::oracles::run_tests(sh("echo out; echo err >&2; exit 3"), root, std::nullopt, 10);
  EXPECT_EQ(generic.exit_code, 3);
  ASSERT_EQ(generic.cases.size(), 1u);
  // "{stdout}\n{stderr}": the line feed ending the output and the joining one leave a blank line.
  EXPECT_EQ(generic.cases[0].message, "test command failed (exit 3):\nout\n\nerr");

  // Standard error is read too: a cargo result line there counts.
  auto cargo = debug::oracles::run_tests(sh("echo 'test a ... ok'; echo 'test b ... FAILED' >&2; exit 101",
                                            TestRunner::Cargo),
                                         root, std::nullopt, 10);
  EXPECT_EQ(cargo.exit_code, 101);
  EXPECT_EQ(cargo.passed, 1u);
  EXPECT_EQ(cargo.failed, 1u);

  // The filter is one more argument, trimmed; blanks add none ("$#" counts the arguments).
  const CommandSpec args = sh("echo \"--- FAIL: Args$#:$1\"", TestRunner::GoTest);
  auto filtered = debug::oracles::run_tests(args, root, std::string("  TestAdd  "), 10);
  ASSERT_EQ(filtered.cases.size(), 1u);
  EXPECT_EQ(filtered.cases[0].name, "Args1:TestAdd");
  auto blank = debug::oracles::run_tests(args, root, std::string(" \t "), 10);
  ASSERT_EQ(blank.cases.size(), 1u);
  EXPECT_EQ(blank.cases[0].name, "Args0:");

  auto missing = debug::oracles::run_tests(CommandSpec{{"no-such-test-tool-here"}, TestRunner::Generic}, root,
                                           std::nullopt, 10);
  EXPECT_FALSE(missing.exit_code);
  ASSERT_EQ(missing.cases.size(), 1u);
  EXPECT_EQ(missing.cases[0].message,
            "test command failed (exit -1):\n\ncannot start `no-such-test-tool-here`: No such file or directory");

  auto started = std::chrono::steady_clock::now();
  auto slow = debug::oracles::run_tests(sh("echo early; sleep 30"), root, std::nullopt, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10) * testing_support::kTimeScale);
  EXPECT_FALSE(slow.exit_code);
  ASSERT_EQ(slow.cases.size(), 1u);
  EXPECT_EQ(slow.cases[0].message, "test command failed (exit -1):\n\ncommand timed out after 1s");
}

// A tool that colours its output into a pipe (Maven does, whatever NO_COLOR says) is read as
// if it had not: the escape sequences are taken out before the readers see the lines.
TEST(DebugOracleRuns, ColouredOutputIsReadWithoutItsEscapes) {
  auto dir = core::TempDir::create("tv-oracle");
  ASSERT_TRUE(dir.ok());
  auto maven = debug::oracles::run_tests(
      sh("printf '\\033[1;31m[ERROR]\\033[m testAdd(com.example.CalcTest)  Time elapsed: 0.01 s  <<< "
         "\\033[1;31mFAILURE!\\033[m\\n\\033]0;title\\007[\\033[1;31mERROR\\033[m] Tests run: 2, Failures: 1, "
         "Errors: 0, Skipped: 0\\n'; exit 1",
         TestRunner::Maven),
      dir->path(), std::nullopt, 10);
  ASSERT_EQ(maven.cases.size(), 1u);
  EXPECT_EQ(maven.cases[0].name, "com.example.CalcTest::testAdd");
  EXPECT_GE(maven.failed, 1u);
  EXPECT_EQ(debug::oracles::strip_terminal_escapes("a\x1b[31mb\x1b[0mc\x1b]8;;x\x1b\\d\x1b[1"), "abcd");
  EXPECT_EQ(debug::oracles::strip_terminal_escapes("plain\n"), "plain\n");
}

TEST(DebugOracleRuns, FaultRunSetsItsVariable) {
  auto dir = core::TempDir::create("tv-oracle");
  ASSERT_TRUE(dir.ok());
  const CommandSpec spec = sh("[ \"$TZ\" = Pacific/Kiritimati ] && echo 'test zone ... FAILED'; "
                              "[ \"$NO_COLOR\" = 1 ] && echo 'test plain ... ok'; exit 0",
                              TestRunner::Cargo);
  auto with = debug::oracles::run_fault_env(spec, dir->path(), std::pair<std::string, std::string>("TZ", "Pacific/Kiritimati"));
  EXPECT_EQ(with.exit_code, 0);
  EXPECT_EQ(with.failed, 1u);
  EXPECT_EQ(with.passed, 1u);
  auto without = debug::oracles::run_fault_env(spec, dir->path(), std::nullopt);
  EXPECT_EQ(without.failed, 0u);
  EXPECT_EQ(without.passed, 1u);
  EXPECT_TRUE(debug::oracles::run_fault_env(std::nullopt, dir->path(), std::nullopt).cases.empty());
}

TEST(DebugOracleRuns, CheckerAndCoverageRuns) {
  auto dir = core::TempDir::create("tv-oracle");
  ASSERT_TRUE(dir.ok());
  const auto root = dir->path();
  Toolchain tc;
  tc.language = Language::Go;
  EXPECT_TRUE(debug::oracles::run_diag(tc, root).empty());
  EXPECT_TRUE(debug::oracles::run_coverage(tc, root).empty());

  // Diagnostics on either stream, in output order.
  tc.diag = sh("echo 'a.go:1:2: first'; echo '# pkg' >&2; echo 'b.go:3:4: second' >&2; exit 1");
  auto diags = debug::oracles::run_diag(tc, root);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].file, "a.go");
  EXPECT_EQ(diags[1].file, "b.go");
  tc.diag = CommandSpec{{"no-such-checker-here", "--format", "unix", "."}, TestRunner::Generic};
  EXPECT_TRUE(debug::oracles::run_diag(tc, root).empty());

  const std::string line = "ok  \tcalc\t0.01s\tcoverage: 40.0% of statements";
  tc.coverage = sh("echo '" + line + "'");
  auto cov = debug::oracles::run_coverage(tc, root);
  ASSERT_EQ(cov.size(), 1u);
  EXPECT_EQ(cov[0].file, "calc");
  EXPECT_EQ(cov[0].pct, 40.0);
  // A report on standard error alone is no report; with some standard output it is read.
  tc.coverage = sh("echo '" + line + "' >&2");
  EXPECT_TRUE(debug::oracles::run_coverage(tc, root).empty());
  tc.coverage = sh("echo start; echo '" + line + "' >&2");
  EXPECT_EQ(debug::oracles::run_coverage(tc, root).size(), 1u);
  // The coverage reader follows the language, not the command's runner.
  tc.language = Language::Java;
  tc.coverage = sh("echo '" + line + "'", TestRunner::GoTest);
  EXPECT_TRUE(debug::oracles::run_coverage(tc, root).empty());
}

}  // namespace
