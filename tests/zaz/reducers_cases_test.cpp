// Behaviours of the shared helpers and reducers on small hand-made inputs.
#include <gtest/gtest.h>

#include <variant>

#include "support.hpp"
#include "zaz/cmds/git/git.hpp"
#include "zaz/cmds/js/vitest_cmd.hpp"
#include "zaz/cmds/python/pytest_cmd.hpp"
#include "zaz/cmds/rust/cargo_cmd.hpp"
#include "zaz/cmds/system/pipe_cmd.hpp"
#include "zaz/core/utils.hpp"
#include "zaz/parser/types.hpp"

using namespace zaz;

TEST(ZazHelpers, TextCutsAndJsonSearch) {
  // Only the colour sequences go; the cursor sequence with the question mark stays in the text.
  EXPECT_EQ(utils::strip_ansi("\x1b[1;31mred\x1b[0m \x1b[?25l"), "red \x1b[?25l");
  EXPECT_EQ(utils::truncate("hello", 5), "hello");
  // The dots count towards the limit: 4 leaves room for one letter and three dots. A limit of 2
  // still gives all three dots, so the result can be longer than the limit.
  EXPECT_EQ(utils::truncate("hello", 4), "h...");
  EXPECT_EQ(utils::truncate("hello", 2), "...");
  // The limit counts characters, not bytes: ten two-byte letters fit a limit of 10 and keep their
  // 20 bytes.
  EXPECT_EQ(utils::truncate("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10).size(), 20u);
  EXPECT_EQ(utils::truncate("\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9...");
  // The overflow is the second argument less the third: 3 - 0 gives "+3 more", while 2 - 2 gives
  // no extra line.
  EXPECT_EQ(utils::join_with_overflow({}, 3, 0, "errors"), "\n\u2026 +3 more errors");
  EXPECT_EQ(utils::join_with_overflow({"a", "b"}, 2, 2, "errors"), "a\nb");
  EXPECT_EQ(parser::truncate_output("abcdef", 4), "abcd\n\n[ZAZ:PASSTHROUGH] Output truncated (6 chars \u2192 4 chars)");
  EXPECT_EQ(parser::truncate_output("abcd", 4), "abcd");

  struct Case { std::string text; std::optional<std::string> object; };
  // Braces inside strings must not close the object, not even after an escaped quote. An object
  // that opens a line is returned with that line's indentation but without the line ending, and
  // one that is never closed gives nothing.
  const Case cases[] = {
      {"log line\n{\"a\": \"}\"}\ntrailer", "{\"a\": \"}\"}"},
      {"word {\"numTotalTests\": 1, \"x\": {}} more", "{\"numTotalTests\": 1, \"x\": {}}"},
      {"no object here", std::nullopt},
      {"{\"a\": \"q\\\"}\"}", "{\"a\": \"q\\\"}\"}"},
      {"x\n   {\"a\": 1}\n", "   {\"a\": 1}"},
      {"x\r\n{\"a\": 1}\r\n", "{\"a\": 1}"},
      {"{\"a\": 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parser::extract_json_object(c.text);
    // The result is converted to an optional string first, so that "nothing found" and a wrong
    // text both show up in the same comparison.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.object) << c.text;
  }
}

TEST(ZazHelpers, CompactTestResult) {
  parser::types::TestResult r;
  r.passed = 10, r.failed = 2, r.skipped = 1, r.duration_ms = 1234;
  // Each further line of a message is indented like the first, under the numbered test name.
  r.failures = {{"adds", "", "expected 1\nreceived 2", std::nullopt}, {"subtracts", "", "boom", std::nullopt}};
  EXPECT_EQ(r.format_compact(),
            "PASS (10) FAIL (2) skipped (1)\n\n1. adds\n   expected 1\n   received 2\n2. subtracts\n   boom\n\nTime: 1234ms");
  parser::types::TestResult many;
  many.failed = 7;
  // Seven failures with empty messages show the cap: five names are listed and 7 - 5 = 2 are left
  // as a count. No duration is set, so there is no Time line either.
  for (int i = 0; i < 7; ++i) many.failures.push_back({"t" + std::to_string(i), "", "", std::nullopt});
  EXPECT_EQ(many.format_compact(), "PASS (0) FAIL (7)\n\n1. t0\n2. t1\n3. t2\n4. t3\n5. t4\n\n... +2 more failures");
}

TEST(ZazGit, DiffDigestCapsHunksAndEntries) {
  using cmds::git::git::compact_diff;
  // Context ahead of the first change in a hunk is dropped, so a and b vanish while d, which
  // follows +c, stays. The "No newline" marker is neither shown nor counted.
  EXPECT_EQ(compact_diff("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n b\n+c\n d\n\\ No newline at end of file\n", 200),
            "\nf\n  @@ -1,2 +1,3 @@\n  +c\n   d\n  +1 -0");
  // The name is read from the a/ and b/ form of the header; without it the file is called unknown.
  // Mode lines add nothing, and with no changed lines there is no +/- summary.
  EXPECT_EQ(compact_diff("diff --git x y\nold mode 100644\nnew mode 100755\n", 200), "\nunknown");
  EXPECT_EQ(compact_diff("", 200), "");
  // "---" inside a hunk is no removal.
  EXPECT_EQ(compact_diff("diff --git a/f b/f\n@@ -1 +1 @@\n+x\n--- y\n", 200), "\nf\n  @@ -1 +1 @@\n  +x\n  --- y\n  +1 -0");
  std::string big = "diff --git a/f b/f\n@@ -1,0 +1,300 @@\n";
  for (int i = 0; i < 300; ++i) big += "+l" + std::to_string(i) + "\n";
  std::string cut = compact_diff(big, 200);
  // A hunk shows its first 100 lines, l0 to l99, and reports the other 200 as truncated. The
  // summary still counts all 300 additions, and the cut adds the hint about the full diff.
  EXPECT_NE(cut.find("  +l99\n  ... (200 lines truncated)\n  +300 -0\n[full diff: git --no-pager diff]"), std::string::npos);
  std::string many;
  // Each file yields five entries: its name, the hunk header, two changes and the summary. The 40
  // files f0 to f39 therefore fill the limit of 200.
  for (int f = 0; f < 80; ++f) many += "diff --git a/f" + std::to_string(f) + " b/f" + std::to_string(f) + "\n@@ -1 +1 @@\n-a\n+b\n";
  std::string stopped = compact_diff(many, 200);
  // Entry 200 is the name of file f40: nothing of it is counted yet, so no summary follows.
  EXPECT_TRUE(stopped.ends_with("  +1 -1\n\nf40\n\n... (more changes truncated)\n[full diff: git --no-pager diff]"));
  // Lines are cut to 80 characters, 77 plus three dots, and a line of exactly 80 is left alone.
  // The 50 passed in does not set this width.
  EXPECT_EQ(cmds::git::git::filter_log_output(std::string(100, 'x') + "\n" + std::string(80, 'y'), 50),
            std::string(77, 'x') + "...\n" + std::string(80, 'y'));
}

TEST(ZazPytest, CollectionErrorsAndSummaryForms) {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // before the filter runs.
  zaz_test::ScopedEnv no_tee("ZAZ_TEE", "0");
  using cmds::python::pytest_cmd::filter_pytest_output;
  struct Case { std::string out, report; };
  // Passes alone give the short form, but once a skipped or xpassed count appears, the failed
  // count is printed even when it is 0. In the last row the repeated FAILED is stripped, and the
  // reason ends at the second " - ".
  const Case cases[] = {
      {"", "Pytest: No tests collected"},
      {"==== 5 passed in 0.1s ====", "Pytest: 5 passed"},
      {"==== 1 failed, 2 passed in 0.1s ====", "Pytest: 2 passed, 1 failed"},
      {"3 passed, 1 skipped in 0.2s", "Pytest: 3 passed, 0 failed, 1 skipped"},
      {"==== 2 passed, 1 error in 0.1s ====", "Pytest: 2 passed"},
      {"==== 1 xpassed in 0.1s ====", "Pytest: 0 passed, 0 failed, 1 xpassed"},
      // Stopped by a collection error: no count line, but the error is listed.
      {"=== short test summary info ===\nERROR tests/test_a.py - ImportError: x\n=== 1 error in 0.05s ===",
       "Pytest: 0 passed, 0 failed\n\nFailures:\n1. [ERROR] tests/test_a.py\n     ImportError: x"},
      {"=== short test summary info ===\nFAILED FAILED t.py::a - boom - more\n=== 1 failed in 0.1s ===",
       "Pytest: 0 passed, 1 failed\n\nFailures:\n1. [FAIL] t.py::a\n     boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_pytest_output(c.out), c.report) << c.out;
  std::string twelve = "=== FAILURES ===\n";
  // Twelve failures are two more than the report lists. They are numbered from 1 while the test
  // names start at 0, so entry 10 is test_9.
  for (int i = 0; i < 12; ++i) twelve += "___ test_" + std::to_string(i) + " ___\nE   assert 0\n";
  twelve += "=== 12 failed in 1s ===";
  std::string r = filter_pytest_output(twelve);
  EXPECT_NE(r.find("10. [FAIL] test_9\n     E   assert 0\n\n\n\u2026 +2 more failures"), std::string::npos);
  // An eleventh entry would mean that the cap did not hold, even if the overflow line above were
  // right.
  EXPECT_EQ(r.find("11."), std::string::npos);
}

TEST(ZazCargo, SummaryLinesAddUp) {
  using cmds::rust::cargo_cmd::filter_cargo_test;
  const std::string a = "test result: ok. 3 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.01s\n";
  const std::string b = "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in 0.50s\n";
  const std::string c = "test result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n";
  struct Case { std::string out, result; };
  // Passing suites are added up: a and b give 3 + 2 = 5 passed and 0.01 + 0.50 = 0.51s. Since c
  // has no time, a + c prints none rather than a partial sum. A failed result line is kept as it
  // is, and "could not compile" is not counted as an error of its own.
  const Case cases[] = {
      {a + b, "cargo test: 5 passed, 1 ignored, 2 filtered out (2 suites, 0.51s)"},
      {c, "cargo test: 4 passed (1 suite)"},
      {a + c, "cargo test: 7 passed, 1 ignored (2 suites)"},
      {"test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n",
       "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"},
      {"", ""},
      {"error[E0425]: cannot find value `x`\n --> src/lib.rs:1:1\n  |\n1 | x\n\nerror: could not compile `c` due to previous error\n",
       "cargo test: 1 errors, 0 warnings (0 crates)\nerror[E0425]: cannot find value `x`\n --> src/lib.rs:1:1\n  |\n1 | x"},
  };
  for (const auto& k : cases) EXPECT_EQ(filter_cargo_test(k.out), k.result) << k.out;
}

TEST(ZazVitest, ConsoleSummaries) {
  using cmds::js::vitest_cmd::extract_stats_regex;
  struct Case { std::string out; bool read; uint64_t passed, failed; std::optional<uint64_t> ms; };
  // Counts are read when failed comes directly before passed; a skipped count between them, the
  // colon form, or a sum of 0 makes the summary unreadable. A malformed duration such as 1.2.3s
  // loses only the time, not the counts.
  const Case cases[] = {
      {"Tests  3 passed (3)\nDuration  1.50s", true, 3, 0, 1500},
      {"Tests  1 failed | 2 passed (3)\nDuration  850ms", true, 2, 1, 850},
      {"Tests  1 failed | 1 skipped | 2 passed (4)", false, 0, 0, std::nullopt},
      {"Tests: 2 passed, 2 total", false, 0, 0, std::nullopt},
      {"Tests  0 passed", false, 0, 0, std::nullopt},
      {"Tests  2 passed\nDuration  1.2.3s", true, 2, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extract_stats_regex(c.out);
    ASSERT_EQ(r.has_value(), c.read) << c.out;
    // Rows that expect no reading stop here, as there is no value to look into.
    if (!r) continue;
    EXPECT_EQ(r->passed, c.passed) << c.out;
    EXPECT_EQ(r->failed, c.failed) << c.out;
    // The total is passed plus failed, here checked against the row and not against the number in
    // brackets.
    EXPECT_EQ(r->total, c.passed + c.failed) << c.out;
    EXPECT_EQ(r->duration_ms, c.ms) << c.out;
  }
  // Indented lines after a FAIL line belong to its message, so the inner FAIL does not open a
  // second failure. The unindented "next" ends the block. The name keeps its leading space, while
  // message lines lose their indentation.
  auto f = extract_stats_regex(" FAIL a.test.ts\n  expected 1\n    FAIL inner\nnext\nTests  1 failed | 1 passed (2)");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->failures.size(), 1u);
  EXPECT_EQ(f->failures[0].test_name, " FAIL a.test.ts");
  EXPECT_EQ(f->failures[0].error_message, "expected 1\nFAIL inner");

  // A report with a duplicate key or a negative count is unreadable: the console reading takes over.
  using cmds::js::vitest_cmd::VitestParser;
  const std::string ok = R"({"testResults":[],"numTotalTests":1,"numPassedTests":1,"numFailedTests":0})";
  EXPECT_TRUE(std::holds_alternative<parser::Full<parser::types::TestResult>>(VitestParser::parse(ok)));
  for (std::string bad : {R"({"testResults":[],"numTotalTests":1,"numTotalTests":1,"numPassedTests":1,"numFailedTests":0})",
                          R"({"testResults":[],"numTotalTests":1,"numPassedTests":-1,"numFailedTests":0})",
                          R"({"testResults":[],"numTotalTests":1,"numPassedTests":1})"}) {
    // The appended console line is what the fallback reads. The third bad report fails because
    // numFailedTests is absent, so a missing count is not taken as 0.
    auto outcome = VitestParser::parse(bad + "\nTests  1 passed (1)");
    // get_if returns null when the outcome holds another alternative, which the assertion below
    // turns into a failure before the pointer is used.
    auto* partial = std::get_if<parser::Partial<parser::types::TestResult>>(&outcome);
    ASSERT_TRUE(partial) << bad;
    EXPECT_EQ(partial->warnings.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this checks the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(partial->warnings[0].rfind("JSON parse failed: ", 0), 0u);
  }
}

TEST(ZazDetect, GrepAndFindLines) {
  using namespace cmds::system::pipe_cmd;
  struct Case { std::string out; Filter f; };
  // A grep line needs a file, a number of plain digits and a text: -1, an empty field and +, or a
  // missing third part, do not qualify. For find, three path lines are enough and two are not, and
  // the one line without a slash, README, spoils the list.
  const Case cases[] = {
      {"a.c:12:int x;\nnot grep\n", grep_wrapper},
      {"a.c:-1:int x;\nb.c::y\nc.c:+:z\n", identity_filter},
      {"a.c:12\n", identity_filter},
      {"src/a\nsrc/b\n./c\n", find_wrapper},
      {"src/a\nsrc/b\n./c\nREADME\n", identity_filter},
      {"src/a\nsrc/b\n", identity_filter},
      {"test result: ok. 1 failed;\n", identity_filter},
      {"x.c: error: bad\n", identity_filter},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_detect_filter(c.out), c.f) << c.out;
  // Entries directly under the root are grouped under "/", with the name alone on each line.
  EXPECT_EQ(find_wrapper("/etc\n/usr\n/var\n"), "3 files in 1 dirs:\n\n/  (3)\n  etc\n  usr\n  var\n");
  std::string dirs;
  // This makes 25 distinct directories, da to dy, with one file each. Twenty are printed, which
  // leaves the +5 checked below.
  for (int i = 0; i < 25; ++i) dirs += "d" + std::string(1, static_cast<char>('a' + i)) + "/f\n";
  EXPECT_NE(find_wrapper(dirs).find("  f\n\n+5 more dirs\n"), std::string::npos);
}
