// The per-tool reducers on real outputs captured by scripts/capture_reducer_fixtures.sh
// (tools of Debian 12 and npm; MANIFEST names each command and version).
#include <gtest/gtest.h>

#include "support.hpp"
#include "zaz/cmds/git/git.hpp"
#include "zaz/cmds/go/go_cmd.hpp"
#include "zaz/cmds/js/vitest_cmd.hpp"
#include "zaz/cmds/php/phpunit_cmd.hpp"
#include "zaz/cmds/python/mypy_cmd.hpp"
#include "zaz/cmds/python/pytest_cmd.hpp"
#include "zaz/cmds/rust/cargo_cmd.hpp"
#include "zaz/cmds/system/pipe_cmd.hpp"

using namespace zaz::cmds;
using system::pipe_cmd::Filter;

namespace {
// The check for empty text makes a bad capture show up under its own name, and not just as a
// puzzling mismatch in the caller. It has to be EXPECT, because gtest's ASSERT macros return
// without a value and so cannot be used in a function that returns a string.
std::string fixture(const std::string& name) {
  std::string text = zaz_test::read_file(std::filesystem::path(ZAZ_FIXTURES) / name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}
// These short names hold function pointers, the same type that auto_detect_filter returns. The
// tables can therefore compare a detected filter by address as well as call it.
constexpr Filter cargo = rust::cargo_cmd::filter_cargo_test;
constexpr Filter mypy = python::mypy_cmd::filter_mypy_output;
constexpr Filter pytest = python::pytest_cmd::filter_pytest_output;
constexpr Filter phpunit = php::phpunit_cmd::filter_phpunit_output;
}  // namespace

TEST(ZazFixtures, DetectionPicksTheToolFromTheFirstKilobyte) {
  using namespace system::pipe_cmd;
  struct Case { const char* name; Filter expected; };
  // Each row pairs a captured output with the reducer that detection must choose. identity_filter
  // stands for "not recognised", so those rows guard against a reducer claiming output that it
  // should leave alone.
  const Case cases[] = {
      {"cargo_test_pass.txt", cargo},
      {"cargo_test_fail.txt", cargo},
      // rustc's " --> file:line:col" lines read as grep lines; the JSON stream has no marker.
      {"cargo_test_compile_error.txt", grep_wrapper},
      {"cargo_test_compile_error.json", identity_filter},
      {"pytest_pass.txt", pytest},
      {"pytest_failures.txt", pytest},
      {"pytest_collection_error.txt", pytest},
      {"phpunit_ok.txt", phpunit},
      {"phpunit_failures.txt", phpunit},
      {"phpunit_failures_colour.txt", phpunit},
      {"phpunit_skipped.txt", phpunit},
      {"go_test_pass.json", go_test_wrapper},
      {"go_test_fail.json", go_test_wrapper},
      {"go_test_mainpanic.json", go_test_wrapper},
      {"go_test_build_output_events.json", go_test_wrapper},
      // go 1.19 prints the compiler's lines before its JSON: no longer a JSON stream.
      {"go_test_all.txt", grep_wrapper},
      {"go_test_build_failure.txt", grep_wrapper},
      {"mypy_errors.txt", mypy},
      {"mypy_columns.txt", mypy},
      {"mypy_clean.txt", identity_filter},
      {"grep_rn.txt", grep_wrapper},
      {"rg_n.txt", grep_wrapper},
      {"find.txt", find_wrapper},
      {"vitest_json.txt", vitest_wrapper},
      {"jest_json.txt", vitest_wrapper},
      {"vitest_console.txt", identity_filter},
      {"git_log_oneline.txt", identity_filter},
  };
  // Comparing pointers shows which reducer was chosen without running it, so a change in a
  // reducer's wording cannot break this test.
  for (const auto& c : cases) EXPECT_EQ(auto_detect_filter(fixture(c.name)), c.expected) << c.name;

  // A marker past byte 1024 is not seen; a banner without the credit is not PHPUnit's.
  std::string late = std::string(1100, 'x') + "\n=== test session starts ===\n";
  // The 1100 filler bytes alone exceed the 1024 that are searched, so the pytest banner lies
  // wholly outside.
  EXPECT_EQ(auto_detect_filter(late), identity_filter);
  std::string php = fixture("phpunit_ok.txt");
  // Two letters of the credit are overwritten and the rest of the capture stays as it was, so the
  // changed result comes from that alone. If the text were not in the fixture, replace would throw
  // on the npos position and the test would fail.
  EXPECT_EQ(auto_detect_filter(php.replace(php.find("by Sebastian"), 2, "de")), identity_filter);
  // A log line in front of go's JSON hides it.
  EXPECT_EQ(auto_detect_filter("go: downloading x\n" + fixture("go_test_pass.json")), identity_filter);
}

TEST(ZazFixtures, EachReducerOnItsOutputs) {
  // Set before the table runs and kept until the test ends, so that it covers the direct filter
  // calls and the detected ones further down.
  zaz_test::ScopedEnv no_tee("ZAZ_TEE", "0");
  using namespace system::pipe_cmd;
  struct Case { const char* name; Filter filter; std::string expected; };
  // The expected texts pin the whole digest, blank lines included. In mypy_errors.txt, 6 errors in
  // app.py and 1 in use.py make 7, yet the listed codes add up to 6, because the unused-ignore
  // line carries no code; the revealed type is printed as a note under L19 and not counted. In
  // find.txt the files 1 + 1 + 2 + 1 make 5, and tcp.c stays ahead of http.c, so names within a
  // directory are not sorted.
  const std::vector<Case> cases = {
      {"cargo_test_pass.txt", cargo, "cargo test: 2 passed, 1 ignored (2 suites, 0.00s)"},
      {"cargo_test_fail.txt", cargo,
       "FAILURES (2):\n1. ---- integration_adds stdout ----\nchecking add\nthread 'integration_adds' panicked at "
       "'assertion failed: `(left == right)`\n  left: `4`,\n right: `5`', tests/it.rs:6:5\nnote: run with "
       "`RUST_BACKTRACE=1...\n2.     integration_adds\n\n"
       "test result: ok. 1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.00s\n"
       "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s"},
      {"go_test_pass.json", go_test_wrapper, "Go test: 2 passed in 1 packages"},
      {"go_test_fail.json", go_test_wrapper,
       "Go test: 1 passed, 1 failed in 1 packages\n\nfailpkg (1 passed, 1 failed)\n  [FAIL] TestAdd\n"
       "     fail_test.go:9: Add(1, 1) = 2, want 3"},
      {"go_test_build_output_events.json", go_test_wrapper,
       "Go test: 1 passed, 1 failed in 2 packages\n\nbroken [build failed]\n"
       "  broken/broken_test.go:5:33: undefined: undefinedCall"},
      {"pytest_pass.txt", pytest, "Pytest: 2 passed"},
      {"pytest_collection_error.txt", pytest,
       "Pytest: 0 passed, 0 failed\n\nFailures:\n1. [ERROR] test_bad.py"},
      {"pytest_failures.txt", pytest,
       "Pytest: 1 passed, 2 failed, 1 skipped, 1 xfailed, 1 xpassed\n\nExpected-failure outcomes:\n"
       "  XFAIL test_calc.py::test_known_bug - known bug\n  XPASS test_calc.py::test_fixed fixed already\n\n"
       "Failures:\n1. [FAIL] test_add_wrong\n     >       assert add(2, 2) == 5\n     E       assert 4 == 5\n"
       "     E        +  where 4 = add(2, 2)\n\n2. [FAIL] test_divide\n     >       result = 1 / 0\n"
       "     E       ZeroDivisionError: division by zero\n     test_calc.py:13: ZeroDivisionError"},
      {"phpunit_ok.txt", phpunit, "PHPUnit: OK (2 tests, 3 assertions)"},
      {"phpunit_skipped.txt", phpunit, "PHPUnit: 2 tests, 1 assertions, 1 skipped"},
      {"mypy_clean.txt", mypy, "mypy: No issues found"},
      {"mypy_errors.txt", mypy,
       "mypy: 7 errors in 2 files\nTop codes: list-item (2x), assignment (2x), operator (1x), return-value (1x)\n\n"
       "app.py (6 errors)\n  L8: [list-item] List item 0 has incompatible type \"str\"; expected \"int\"\n"
       "  L8: [list-item] List item 1 has incompatible type \"str\"; expected \"int\"\n"
       "  L9: [assignment] Incompatible types in assignment (expression has type \"str\", variable has type \"int\")\n"
       "  L10: [operator] Unsupported operand types for + (\"int\" and \"None\")\n"
       "  L13: Unused \"type: ignore\" comment\n"
       "  L19: [return-value] Incompatible return value type (got \"str\", expected \"int\")\n"
       "    Revealed type is \"builtins.int\"\n\nuse.py (1 errors)\n"
       "  L3: [assignment] Incompatible types in assignment (expression has type \"int\", variable has type \"str\")"},
      {"find.txt", find_wrapper,
       "5 files in 4 dirs:\n\n./docs/  (1)\n  guide.txt\n./src/  (1)\n  main.c\n./src/net/  (2)\n  tcp.c\n  http.c\n"
       "./src/ui/  (1)\n  window.c\n"},
      {"go_test_build_failure.txt", grep_wrapper,
       "1 matches in 1F:\n\n[file] broken/broken_test.go (1):\n     5: 33: undefined: undefinedCall\n\n"},
  };
  // The filter is called directly, so a row tests the reducer even where detection would choose
  // another one. This is how the mypy reducer gets to see mypy_clean.txt, which detection leaves
  // to identity_filter.
  for (const auto& c : cases) EXPECT_EQ(c.filter(fixture(c.name)), c.expected) << c.name;

  // Columns are read and not shown: the same digest as without them, one file fewer.
  std::string cols = mypy(fixture("mypy_columns.txt"));
  // Only the first line is compared, cut at the first newline. The plain capture has 7 errors in 2
  // files, this one 6 in 1.
  EXPECT_EQ(cols.substr(0, cols.find('\n')), "mypy: 6 errors in 1 files");
  EXPECT_NE(cols.find("  L8: [list-item] List item 0"), std::string::npos);
  // The coloured run reads like the plain one.
  EXPECT_EQ(auto_detect_filter(fixture("phpunit_failures_colour.txt"))(fixture("phpunit_failures_colour.txt")),
            auto_detect_filter(fixture("phpunit_failures.txt"))(fixture("phpunit_failures.txt")));
  // Plain and coloured runs were just shown to be equal, so pinning the plain text covers both.
  // Numbering restarts between sections: the one error is 1) and the two failures are 1) and 2)
  // again. The comparison of the two strings is cut after its first line, "--- Expected".
  EXPECT_EQ(auto_detect_filter(fixture("phpunit_failures.txt"))(fixture("phpunit_failures.txt")),
            "PHPUnit: 4 tests, 3 assertions, 2 failures, 1 errors\n\n1) FailTest::testThrows\n"
            "  RuntimeException: disk full\n  /tmp/zaz-fixtures/phpunit/FailTest.php:7\n\n1) FailTest::testWrongSum\n"
            "  Failed asserting that 4 is identical to 5.\n  /tmp/zaz-fixtures/phpunit/FailTest.php:5\n\n"
            "2) FailTest::testWrongName\n  Failed asserting that two strings are equal.\n  --- Expected");
  // grep and ripgrep agree; a path with 14 matches shows 10 and the rest as a count.
  std::string grep = grep_wrapper(fixture("grep_rn.txt"));
  // Equality alone would also hold if both digests were wrong in the same way, so the next two
  // checks pin the content.
  EXPECT_EQ(grep, grep_wrapper(fixture("rg_n.txt")));
  // The header runs up to the first blank line, which separates it from the file groups.
  EXPECT_EQ(grep.substr(0, grep.find("\n\n")), "22 matches in 5F:");
  // The searched text spans the end of one group and the head of the next. It shows that the tenth
  // match is followed directly by the count 14 - 10 = 4, and that the next file starts its own
  // group.
  EXPECT_NE(grep.find("    12: TODO item 8\n  +4\n\n[file] src/main.c (2):\n"), std::string::npos);
}
