// The test-output readers on hand-written lines: each runner's rules, counts and the cases
// it lists, the readers' edge cases, and the checker and coverage readers.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug/oracles/checks.hpp"
#include "debug/oracles/tests.hpp"
#include "test_support.hpp"

namespace {

using debug::TestRunResult;
using debug::TestStatus;
using debug::oracles::parse_for_runner;
using debug::toolchain::Language;
using debug::toolchain::TestRunner;

// A compact view of a result: counts, then each case as name|status|message|file|line|stack.
std::string show(const TestRunResult& r) {
  // The counts are the reader's own fields, not a tally of the listed cases, so a want string can
  // hold "p4 f1 s0" above two passed cases: a pytest summary line replaced the counts while the
  // case list kept what the single lines gave.
  std::string s = "p" + std::to_string(r.passed) + " f" + std::to_string(r.failed) + " s" + std::to_string(r.skipped);
  // Cases print in the order the reader left them, so each want string pins that order too: for
  // pytest, a passed case comes before a failure that was printed earlier.
  for (const auto& c : r.cases) {
    // A status other than Passed prints as F. An absent file or line prints as "-", which keeps it
    // apart from a value that is present but empty or zero. Nothing is escaped, so a "|" inside a
    // message would look like a field border.
    s += "\n" + c.name + "|" + (c.status == TestStatus::Passed ? "P" : "F") + "|" + c.message + "|" +
         c.file.value_or("-") + "|" + (c.line ? std::to_string(*c.line) : "-");
    // Each stack entry brings its own "|", so a case without a stack ends right after its line
    // field.
    for (const auto& st : c.stack) s += "|" + st;
  }
  return s;
}

// Rows are filled by position, so the order of these fields is the order of the values in the
// table below.
struct Case {
  const char* label;
  TestRunner runner;
  // Built from a plain literal, so a zero byte written inside a row would cut the output short
  // there.
  std::string output;
  // Compared as a whole with what show() returns. The newline goes in front of each case, so the
  // text has none at its end.
  std::string want;
};

// Each row runs on its own through the line reader of its runner. Summaries and single lines meet
// in different ways. In the first Maven row the summary gives 1 failure + 1 error = 2 and the
// failure line after it adds one, hence f3. In the second, three failure lines have already
// counted 3, and a summary worth 1 + 0 does not lower that. In cargo's two-binary row the counts
// come from the last result line, 3 passed and 2 failed, and the ignored test after it still makes
// s1.
TEST(DebugParsers, RunnerRules) {
  // Details that reach a failure from several lines follow different rules. In the first go row
  // the message stays that of the first location, "want 3, got 4", while the line number moves on
  // to the last one, 13, and both lines go on the stack. In the pytest row with sections, file and
  // line come from the first location, t.py:9, and lib/h.py:3 is only a stack entry. A section
  // whose title fits no reported failure, such as test_other or ghost, is dropped without adding a
  // case.
  const Case cases[] = {
      // pytest
      {"pytest short summary failure", TestRunner::Pytest, "FAILED tests/test_calc.py::test_add - assert 3 == 4\n",
       "p0 f1 s0\ntests/test_calc.py::test_add|F|assert 3 == 4|-|-"},
      {"pytest failures follow passes", TestRunner::Pytest,
       "FAILED t.py::test_a - boom\ntests/test_calc.py::test_sub PASSED [ 50%]\nSKIPPED t.py::test_c - later\n",
       "p1 f1 s1\ntests/test_calc.py::test_sub|P||-|-\nt.py::test_a|F|boom|-|-"},
      {"pytest summary replaces counts", TestRunner::Pytest,
       "t.py::a PASSED\nt.py::b PASSED\n===== 1 failed, 4 passed in 0.12s =====\n",
       "p4 f1 s0\nt.py::a|P||-|-\nt.py::b|P||-|-"},
      {"pytest summary without failures", TestRunner::Pytest, "t.py::a PASSED\n===== 5 passed in 0.10s =====",
       "p1 f0 s0\nt.py::a|P||-|-"},
      {"pytest summary with unreadable count", TestRunner::Pytest,
       "t.py::a PASSED\n= 99999999999999999999 failed, 4 passed =\n", "p1 f0 s0\nt.py::a|P||-|-"},
      {"pytest verbose error line", TestRunner::Pytest, "  t.py::TestK::test_m ERROR   \n",
       "p0 f1 s0\nt.py::TestK::test_m|F||-|-"},
      {"pytest section by test name", TestRunner::Pytest,
       "____ TestK.test_m ____\n\n    def test_m(self):\n>       helper()\n\nt.py:9: in test_m\n    helper()\n"
       "E   ZeroDivisionError: division by zero\nlib/h.py:3: in helper\n\n    x = 1\n"
       "FAILED t.py::TestK::test_m - ZeroDivisionError: division by zero\n",
       "p0 f1 s0\nt.py::TestK::test_m|F|ZeroDivisionError: division by zero|t.py|9|t.py:9 in test_m|lib/h.py:3 in helper"},
      {"pytest section by exact id, E fills an empty message", TestRunner::Pytest,
       "_____ t.py::test_x _____\nE   assert 1 == 2\nE   second\nt.py::test_x FAILED\n",
       "p0 f1 s0\nt.py::test_x|F|assert 1 == 2|-|-"},
      {"pytest section of no pending failure", TestRunner::Pytest,
       "____ test_other ____\nt.py:9: in test_other\nE   nope\nFAILED t.py::test_x - why\n",
       "p0 f1 s0\nt.py::test_x|F|why|-|-"},
      // cargo
      {"cargo failure with its section", TestRunner::Cargo,
       "test tests::adds ... FAILED\ntest tests::subs ... ok\n\nfailures:\n\n---- tests::adds stdout ----\n"
       "thread 'tests::adds' panicked at src/lib.rs:10:5:\nassertion failed: 1 == 2\n\n"
       "test result: FAILED. 1 passed; 1 failed; 0 ignored\n",
       "p1 f1 s0\ntests::adds|F|assertion failed: 1 == 2|src/lib.rs|10|thread 'tests::adds' panicked at "
       "src/lib.rs:10:5:|assertion failed: 1 == 2"},
      {"cargo panic message on the panic line", TestRunner::Cargo,
       "test a ... FAILED\n---- a stdout ----\nthread 'a' panicked at src/m.rs:4:2: boom here\nmore\n",
       "p0 f1 s0\na|F|boom here|src/m.rs|4|thread 'a' panicked at src/m.rs:4:2: boom here|more"},
      {"cargo panic in the older form has no location", TestRunner::Cargo,
       "test a ... FAILED\n---- a stdout ----\nthread 'a' panicked at 'x', src/m.rs:4:2\n",
       "p0 f1 s0\na|F|thread 'a' panicked at 'x', src/m.rs:4:2|-|-|thread 'a' panicked at 'x', src/m.rs:4:2"},
      {"cargo two binaries: the last result stands", TestRunner::Cargo,
       "test a ... ok\ntest result: ok. 9 passed; 0 failed\ntest result: OK. 3 passed; 2 failed; 0 ignored\n"
       "test b ... ignored\n",
       "p3 f2 s1"},
      {"cargo section with libtest's blank line under the header", TestRunner::Cargo,
       "test a ... FAILED\n---- a stdout ----\n\nthread 'a' (77) panicked at tests/it.rs:5:15:\none and one\n\nlater\n",
       "p0 f1 s0\na|F|one and one|tests/it.rs|5|thread 'a' (77) panicked at tests/it.rs:5:15:|one and one"},
      {"cargo section of an unreported test", TestRunner::Cargo,
       "---- ghost stdout ----\npanicked at src/x.rs:1:1: no\ntest real ... FAILED\n", "p0 f1 s0\nreal|F||-|-"},
      {"cargo result word must end the line", TestRunner::Cargo, "test a ... ok (slow)\n", "p0 f0 s0"},
      // go test
      {"go failure with its location", TestRunner::GoTest,
       "--- FAIL: TestAdd (0.00s)\n    calc_test.go:12: want 3, got 4\n    calc_test.go:13: again\n"
       "--- PASS: TestSub (0.00s)\n--- SKIP: TestMul (0.00s)\n",
       "p1 f1 s1\nTestAdd|F|want 3, got 4|calc_test.go|13|calc_test.go:12: want 3, got 4|calc_test.go:13: again"},
      {"go nested subtest is not counted", TestRunner::GoTest, "    --- FAIL: TestAdd/sub (0.00s)\n", "p0 f0 s0"},
      {"go location before any failure", TestRunner::GoTest, "    calc_test.go:12: lonely\n", "p0 f0 s0"},
      // jest
      {"jest failure and summary", TestRunner::Jest,
       "  \u25CF Calc \u203A adds numbers\n\nTests:       1 failed, 4 passed, 5 total\n",
       "p4 f1 s0\nadds numbers|F||-|-"},
      {"jest message and stack", TestRunner::Jest,
       "  \u25CF Calc \u203A adds\n    expect(received).toBe(expected)\n    Expected: 3\n"
       "      at Object.<anonymous> (calc.test.js:5:13)\n\n    later text\n",
       "p0 f1 s0\nadds|F|expect(received).toBe(expected)|-|-|Expected: 3|at Object.<anonymous> (calc.test.js:5:13)"},
      {"jest summary without failures", TestRunner::Jest, "Tests:       5 passed, 5 total\n", "p0 f0 s0"},
      {"jest bullet without a name", TestRunner::Jest, "\u25CF   \nnext\n", "p0 f0 s0"},
      // vitest
      {"vitest failure line", TestRunner::Vitest, " FAIL  src/calc.test.ts > adds\n",
       "p0 f1 s0\nsrc/calc.test.ts|F|FAIL  src/calc.test.ts > adds|-|-"},
      {"vitest summary", TestRunner::Vitest, "      Tests  7 passed | 2 failed\n", "p7 f2 s0"},
      // Maven
      {"maven summary then failure", TestRunner::Maven,
       "[ERROR] Tests run: 3, Failures: 1, Errors: 1, Skipped: 1\n"
       "[ERROR] testAdd(com.example.CalcTest)  Time elapsed: 0.01 s  <<< FAILURE!\n",
       "p0 f3 s1\ncom.example.CalcTest::testAdd|F|[ERROR] testAdd(com.example.CalcTest)  Time elapsed: 0.01 s  <<< "
       "FAILURE!|-|-"},
      {"maven summary keeps a larger count", TestRunner::Maven,
       "[ERROR] a(x.Y)  Time elapsed: 1 s\n[ERROR] b(x.Y)  Time elapsed: 1 s\n[ERROR] c(x.Y)  Time elapsed: 1 s\n"
       "Tests run: 3, Failures: 1, Errors: 0, Skipped: 0\n",
       "p0 f3 s0\nx.Y::a|F|[ERROR] a(x.Y)  Time elapsed: 1 s|-|-\nx.Y::b|F|[ERROR] b(x.Y)  Time elapsed: 1 s|-|-\n"
       "x.Y::c|F|[ERROR] c(x.Y)  Time elapsed: 1 s|-|-"},
      // Gradle
      {"gradle results and summary", TestRunner::Gradle,
       "CalcTest > testAdd FAILED\n    java.lang.AssertionError at CalcTest.java:9\nCalcTest > testSub PASSED\n"
       "3 tests completed, 1 failed\n",
       "p1 f1 s0\nCalcTest::testAdd|F|CalcTest > testAdd FAILED|-|-"},
      // every line reader on empty output
      {"empty pytest", TestRunner::Pytest, "", "p0 f0 s0"},
      {"empty cargo", TestRunner::Cargo, "", "p0 f0 s0"},
      {"empty go", TestRunner::GoTest, "", "p0 f0 s0"},
      {"empty jest", TestRunner::Jest, "", "p0 f0 s0"},
      {"empty vitest", TestRunner::Vitest, "", "p0 f0 s0"},
      {"empty maven", TestRunner::Maven, "", "p0 f0 s0"},
      {"empty gradle", TestRunner::Gradle, "", "p0 f0 s0"},
      // carriage returns and non-ASCII digits
      {"CRLF lines", TestRunner::Cargo, "test a ... ok\r\ntest b ... FAILED\r\n", "p1 f1 s0\nb|F||-|-"},
      {"Persian digits are no count", TestRunner::Gradle, "\u06F3 tests completed, \u06F1 failed\n", "p0 f0 s0"},
  };
  for (const auto& c : cases) {
    // The exit code 7 stands for a failed command, yet it must not show in the counts: rows with
    // empty output still expect "p0 f0 s0". Only the Generic runner, tested below, judges by the
    // code.
    auto r = parse_for_runner(c.runner, c.output, 7);
    // A non-fatal check, so one wrong row does not hide those after it; the label tells which row
    // it was.
    EXPECT_EQ(show(r), c.want) << c.label;
    // The reader does not copy the 7 it was handed into the result. The exit code belongs to
    // running the command, not to reading its text.
    EXPECT_FALSE(r.exit_code) << c.label;
  }
}

// The Generic runner has no line rules. Exit code 0 gives one pass and no case; another code, or
// none, gives one failure with a single case named "suite" that carries the end of the output.
TEST(DebugParsers, GenericReadsExitCodeAndTail) {
  auto ok = parse_for_runner(TestRunner::Generic, "anything\nat all", 0);
  EXPECT_EQ(show(ok), "p1 f0 s0");

  std::string hundred, tail;
  for (int i = 1; i <= 100; ++i) {
    hundred += "line " + std::to_string(i) + "\n";
    if (i >= 61) tail += (i > 61 ? "\n" : "") + ("line " + std::to_string(i));
  }
  auto failed = parse_for_runner(TestRunner::Generic, hundred, 2);
  // Fatal on purpose: the checks below index cases[0], which must exist.
  ASSERT_EQ(failed.cases.size(), 1u);
  EXPECT_EQ(failed.failed, 1u);
  EXPECT_EQ(failed.passed, 0u);
  EXPECT_EQ(failed.cases[0].name, "suite");
  EXPECT_EQ(failed.cases[0].message, "test command failed (exit 2):\n" + tail);

  // No exit code at all counts as a failure and is printed as -1. The blank first line of the
  // output is kept, hence two newlines in a row in the message.
  auto timed_out = parse_for_runner(TestRunner::Generic, "\ncommand timed out after 3s", std::nullopt);
  ASSERT_EQ(timed_out.cases.size(), 1u);
  EXPECT_EQ(timed_out.cases[0].message, "test command failed (exit -1):\n\ncommand timed out after 3s");

  // Empty output still yields a case, whose message is the heading and its newline alone.
  auto empty = parse_for_runner(TestRunner::Generic, "", 1);
  ASSERT_EQ(empty.cases.size(), 1u);
  EXPECT_EQ(empty.cases[0].message, "test command failed (exit 1):\n");
}

// The bytes FF and FE never occur in valid UTF-8. The first line would count as a pass if its name
// were accepted, so p0 shows that it was not matched, and f1 that the bad bytes do not stop the
// reader from going on to the next line.
TEST(DebugParsers, InvalidUtf8NeverMatchesAcrossBadBytes) {
  auto r = parse_for_runner(TestRunner::Cargo, "test \xFF\xFE ... ok\ntest good ... FAILED\n", std::nullopt);
  EXPECT_EQ(show(r), "p0 f1 s0\ngood|F||-|-");
}

// Unlike the view of a test result, each entry here ends with its newline, so an empty list gives
// an empty string. A row that wants "" therefore says that the line yields no diagnostic.
std::string show(const std::vector<debug::Diagnostic>& ds) {
  std::string s;
  for (const auto& d : ds)
    s += d.file + "|" + std::to_string(d.line) + "|" + std::to_string(d.col) + "|" + d.severity + "|" + d.message + "\n";
  return s;
}

// The severity is read from the start of the message, whatever its case. A leading "error[E0425]:
// " is taken off, but "Warn about it" has no separator, so it sets the severity and stays whole. A
// prefix that names no severity, as in "vet: message", stays in the text and the severity is
// "default".
TEST(DebugParsers, DiagnosticLines) {
  // There is no label, since the input line itself identifies a failing row.
  struct DCase {
    // The rows probe the limits of the numbers: "+3" is read as 3, while -3 and 4294967296, one
    // more than 32 unsigned bits can hold, reject the line. In "C:\src\a.rs:1:2: e" the drive's
    // colon ends the file field, so the path lands where the line number belongs and nothing is
    // read.
    std::string line, want;
  } const cases[] = {
      {"src/main.rs:10:5: error[E0425]: cannot find value `x` in this scope",
       "src/main.rs|10|5|error|cannot find value `x` in this scope\n"},
      {"src/lib.rs:3:9: warning: unused variable: `y`", "src/lib.rs|3|9|warning|unused variable: `y`\n"},
      {"main.py:1:8: F401 `os` imported but unused", "main.py|1|8|default|F401 `os` imported but unused\n"},
      {"a.c:4:2: Warn about it", "a.c|4|2|warning|Warn about it\n"},
      {"a.c:4:2: ERROR without separator", "a.c|4|2|error|ERROR without separator\n"},
      {"a.py:3: oops", ""},
      {"error: aborting due to previous error", ""},
      {"a.py:+3:4:", "a.py|3|4|default|\n"},
      {"C:\\src\\a.rs:1:2: e", ""},
      {" :1:2: empty file", ""},
      {"a.py:3:x: bad column", ""},
      {"a.py:4294967296:1: too big", ""},
      {"a.py:-3:1: negative", ""},
      {"  spaced.go : 7 : 8 :  vet: message  \r", "spaced.go|7|8|default|vet: message\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(debug::oracles::parse_diagnostics(c.line)), c.want) << c.line;
  // In output order, lines that fit among lines that do not.
  EXPECT_EQ(show(debug::oracles::parse_diagnostics("# pkg\na.go:1:2: one\nnoise\nb.go:3:4: two\n")),
            "a.go|1|2|default|one\nb.go|3|4|default|two\n");
}

// Entries keep the order of the report, so the want strings pin that as well.
std::string show(const std::vector<debug::CoverageEntry>& es) {
  std::string s;
  for (const auto& e : es) {
    char buf[32];
    // Two fixed decimals turn the comparison of doubles into one of text: 62.5 becomes "62.50".
    // The size passed along keeps a longer number from running past the buffer.
    std::snprintf(buf, sizeof buf, "%.2f", e.pct);
    s += e.file + "=" + buf + "\n";
  }
  return s;
}

// Python rows count only inside the table: those before it are ignored, TOTAL closes it, so
// pkg/e.py after it is missing, and a percentage of "n/a" or -5% drops its row. Go takes the
// package as the name, also from a FAIL line, and skips packages without a figure. In Rust's table
// the line coverage is taken, the tenth column: src/lib.rs has 80.00% for regions and 100.00% for
// functions but gives 75.00. There an unreadable "x%" gives -1.00 instead of dropping the row,
// while a row with too few columns is left out.
TEST(DebugParsers, CoverageReports) {
  struct CCase {
    const char* label;
    // Selects the reader. Node has none, so its text gives an empty list even though it resembles
    // a table row.
    Language lang;
    std::string text, want;
  } const cases[] = {
      {"python table", Language::Python,
       "---------- coverage: platform linux, python 3.11.2-final-0 -----------\n"
       "Name       Stmts   Miss  Cover   Missing\n----------------------------------------\n"
       "pkg/a.py 10 10 0% 1-10\npkg/b.py 4 0 100%\npkg/c.py 4 1 n/a\npkg/d.py 4 1 -5%\n"
       "TOTAL 18 11 39%\npkg/e.py 4 0 100%\n",
       "pkg/a.py=0.00\npkg/b.py=100.00\n"},
      {"python rows before the table", Language::Python, "pkg/a.py 10 10 0% 1-10\n", ""},
      {"go packages", Language::Go,
       "ok  \tcalc/internal/add\t0.004s\tcoverage: 0.0% of statements\n?   \tcalc/cmd\t[no test files]\n"
       "ok  \tcalc/x\t0.01s\tcoverage: [no statements]\nFAIL\tcalc/y\t0.01s\tcoverage: 62.5% of statements\n"
       "\tcalc/z\t\tcoverage: 0.0% of statements\n",
       "calc/internal/add=0.00\ncalc/y=62.50\n"},
      {"rust llvm-cov table", Language::Rust,
       "Filename                      Regions    Missed Regions     Cover   Functions  Missed Functions  Executed"
       "       Lines      Missed Lines     Cover    Branches   Missed Branches     Cover\n"
       "-----------------------------------------------------------------------------------------------------\n"
       "src/lib.rs                         10                 2    80.00%           3                 0   100.00%"
       "          20                 5    75.00%           0                 0         -\n"
       "src/unused.rs                       4                 4     0.00%           1                 1     0.00%"
       "           6                 6     0.00%           0                 0         -\n"
       "src/odd.rs 1 1 1 1 1 1 1 1 x%\nshort 1 2 3\n"
       "TOTAL                              14                 6    57.14%           4                 1    75.00%"
       "          26                11    57.69%           0                 0         -\n",
       "src/lib.rs=75.00\nsrc/unused.rs=0.00\nsrc/odd.rs=-1.00\n"},
      {"node has no coverage reader", Language::Node, "---\nx 1 1 0%\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(debug::oracles::parse_coverage(c.lang, c.text)), c.want) << c.label;
}

}  // namespace

namespace {

// Lines that make the section and summary patterns backtrack: the expression engine's match
// limit ends each such search, so a run's output cannot stall the reader.
TEST(DebugParsers, PathologicalLinesStayBounded) {
  // A line of 1,048,576 underscores, the character that frames pytest's section titles, with no
  // title in it.
  const std::string underscores(1u << 20, '_');
  // Framed like a section title, but with a million blanks on either side of the one-letter name,
  // so a pattern has very many ways to divide them.
  const std::string spaced = "___" + std::string(1u << 20, ' ') + "x" + std::string(1u << 20, ' ') + "__";
  // Started after the two pytest strings are built, on a clock that changes to the system time do
  // not move.
  auto started = std::chrono::steady_clock::now();
  // The reported failure must survive the two huge lines: they neither add a case nor make the
  // reader give up what it already has.
  auto r = parse_for_runner(TestRunner::Pytest, "FAILED a.py::t - x\n" + underscores + "\n" + spaced + "\n", 1);
  EXPECT_EQ(r.failed, 1u);
  // The failure comes first because a location before one is ignored. The long line then resembles
  // an indented location but ends after the number, without the colon and message that the
  // locations in the table have.
  auto g = parse_for_runner(TestRunner::GoTest, "--- FAIL: T\n" + std::string(1u << 20, ' ') + "x.go:1\n", 1);
  EXPECT_EQ(g.failed, 1u);
  // One budget covers both readers, five seconds times the scale factor from the test support.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5) * testing_support::kTimeScale);
}

}  // namespace
