/*
 * Follows a finding from raw oracle output to the line shown to a reader. Signatures come first,
 * because they decide what merges: text is lower-cased, trimmed, its blanks and ASCII digits
 * rewritten, then hashed with the kind and an untouched extra. The clustering tests feed
 * diagnostics, test runs and coverage through that hash and check counts, order and the exemplar
 * kept. The last test builds its issues by hand, so listing and label are checked without any
 * clustering. Lower-casing is also compared with Python, which means python3 has to be runnable
 * here.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "debug/cluster.hpp"

namespace {

using debug::CoverageEntry;
using debug::Diagnostic;
using debug::Issue;
using debug::IssueReport;
using debug::TestCase;
using debug::TestRunResult;
using debug::TestStatus;

TEST(DebugSignature, WorkedExampleAndNormalForm) {
  EXPECT_EQ(debug::normalize_signature("coverage-gap", "src/a1.rs has 0% coverage", "never executed: src/a1.rs"),
            "bf0dcaf885859640da610e13");
  // cluster_coverage has to reach the same hash by itself: it passes the message as the text and
  // the title as the extra. The id is the first 12 of the signature's 24 digits.
  auto report = debug::oracles::cluster_coverage({{"src/a1.rs", 0.0}});
  ASSERT_EQ(report.clusters.size(), 1u);
  EXPECT_EQ(report.clusters[0].id, "bf0dcaf88585");
  EXPECT_EQ(report.clusters[0].signature, "bf0dcaf885859640da610e13");

  const std::string base = debug::normalize_signature("k", "Value 12 is\tbad", "x");
  struct Case {
    const char* text;
    const char* extra;
    bool same;
  };
  // The base text rewrites to `value ## is bad`. 99 gives the same two signs, 123 gives three, and
  // `value12` lacks the blank, so just the first of these matches.
  const Case cases[] = {
      {"VALUE 12 IS\tBAD", "x", true},
      {" \u3000\n value 12 is bad\u00A0\t", "x", true},
      {"value 12 is \r\n \u2028 bad", "x", true},
      {"value 99 is bad", "x", true},  // digits become "#" one for one
      {"value 123 is bad", "x", false},
      {"value ۱۲ is bad", "x", false},  // other scripts' digits stay
      {"value12 is bad", "x", false},
      {"value 12 is bad", "X", false},  // the extra is hashed unchanged
      {"value 12 is bad", "x ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug::normalize_signature("k", c.text, c.extra) == base, c.same) << c.text << "|" << c.extra;
  EXPECT_NE(debug::normalize_signature("K", "value 12 is bad", "x"), base);
  for (char ch : base) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  EXPECT_EQ(base.size(), 24u);
}

TEST(DebugSignature, FullLowerCaseMappingsAndFinalSigma) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A sigma becomes ς when a cased letter stands before it and none follows, looking past
  // characters such as the apostrophe. A lone Σ and `1Σ` have no cased letter before them and
  // become σ. İ maps to two code points, i and U+0307.
  const Case cases[] = {
      {"İSTANBUL", "i̇stanbul"},
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ.", "οδος."},
      {"Σ", "σ"},
      {"ΑΣ'Α", "ασ'α"},  // an apostrophe is skipped: a letter follows
      {"ΑΣ Α", "ας α"},
      {"ΑΣ\u0301", "ας\u0301"},  // a combining mark after the sigma is skipped
      {"1Σ", "1σ"},
      {"ⅧΣ", "ⅷς"},  // Roman numerals are cased
  };
  for (const auto& c : cases) EXPECT_EQ(debug::lower_full(c.in), c.out) << c.in;
}

// Python's str.lower() applies the same full mappings; compare on generated strings.
TEST(DebugSignature, LowerCaseAgreesWithPython) {
  const char* script =
      "import json,random\n"
      "random.seed(7)\n"
      "alpha=list('AaZzIi .:\\'-1\\t')+['\\u03a3','\\u03c3','\\u0391','\\u0392','\\u03b2','\\u0130','\\u0301',"
      "'\\u02b0','\\u00ad','\\u06f1','\\u06f2','\\u00a0','\\u2167','\\u24b6','\\u00df','\\u1e9e','\\u01c4',"
      "'\\u01c5','\\u0627','\\u2019','\\u00b7','\\u0410','\\u0401','\\u00aa','\\u2028']\n"
      "for n in range(3000):\n"
      "  s=''.join(random.choice(alpha) for _ in range(random.randint(0,9)))\n"
      "  print(json.dumps([s,s.lower()]))\n";
  core::process::Options opts;
  opts.argv = {"python3", "-c", script};
  auto run = core::process::run(opts);
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  const std::string& out = run->out;
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    auto pair = core::json::parse(out.substr(start, end - start));
    ASSERT_TRUE(pair.ok());
    const auto& in = (*pair)[0].get_ref<const std::string&>();
    EXPECT_EQ(debug::lower_full(in), (*pair)[1].get<std::string>()) << in;
    ++lines;
    start = end + 1;
  }
  // Without this count, empty or short output would pass the loop unnoticed.
  EXPECT_EQ(lines, 3000u);
}

Diagnostic diag(const char* file, uint32_t line, const char* severity, const char* message) {
  return Diagnostic{file, line, 4, severity, message};
}

TEST(DebugCluster, DiagnosticsMergeByRewrittenMessageAndRawTitle) {
  EXPECT_EQ(debug::oracles::cluster_diagnostics({}), (IssueReport{1, {}}));

  auto r = debug::oracles::cluster_diagnostics({
      diag("src/a.rs", 12, "warning", "unused variable"),
      diag("src/b.rs", 1, "error", "expected 1 argument"),
      diag("src/a.rs", 34, "warning", "unused variable"),
      diag("src/b.rs", 1, "error", "expected 2 argument"),
      diag("src/a.rs", 99, "warning", "unused variable"),
  });
  ASSERT_EQ(r.version, 1u);
  ASSERT_EQ(r.clusters.size(), 3u);
  const Issue& first = r.clusters[0];
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(first.kind, "diagnostic");
  EXPECT_EQ(first.title, "warning unused variable");
  EXPECT_EQ(first.message, "unused variable at src/a.rs:12");
  EXPECT_EQ(first.line, 12u);
  EXPECT_EQ(first.file, "src/a.rs");
  EXPECT_EQ(core::json::dump_compact(first.exemplar), R"({"severity":"warning","col":4})");
  EXPECT_EQ(first.id, first.signature.substr(0, 12));
  // Messages differing in a digit rewrite alike, but the titles keep the raw text.
  EXPECT_EQ(r.clusters[1].title, "error expected 1 argument");
  EXPECT_EQ(r.clusters[2].title, "error expected 2 argument");
  EXPECT_NE(r.clusters[1].signature, r.clusters[2].signature);
}

TEST(DebugCluster, OrderByCountAndNullExemplarReplaced) {
  struct Item {
    std::string title;
    bool with_exemplar;
  };
  std::vector<Item> items = {{"a", true}, {"b", false}, {"c", true}, {"b", true}, {"b", true}, {"c", true}};
  for (int i = 0; i < 4; ++i) items.push_back({"d", true});
  // The counter moves only for items with an exemplar: a is 1, c is 2, b's second is 3. The
  // numbers expected below hold because the function runs once per item, in order.
  auto r = debug::cluster<Item>("diagnostic", items, [n = 0](const Item& it) mutable {
    debug::Finding f;
    f.title = it.title;
    f.message = "m";
    f.exemplar = it.with_exemplar ? debug::Json(++n) : debug::Json(nullptr);
    return f;
  });
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& is : r.clusters) got.emplace_back(is.title, is.count);
  // Equal counts keep first appearance.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"d", 4}, {"b", 3}, {"c", 2}, {"a", 1}}));
  EXPECT_EQ(r.clusters[1].exemplar, 3);  // b's first exemplar was null; its second one replaced it
  EXPECT_EQ(r.clusters[2].exemplar, 2);  // c keeps the first
}

TEST(DebugCluster, TestRunsAndFaultRuns) {
  TestRunResult run;
  TestCase empty_msg{"t_stack", TestStatus::Failed, "", {"at a.py:1", "at b.py:2"}, "a.py", 1};
  TestCase long_stack{"t_long", TestStatus::Failed, "boom 42", {}, std::nullopt, std::nullopt};
  // Twenty frames go in; the exemplar keeps the first 12, so index 11 is the last.
  for (int i = 0; i < 20; ++i) long_stack.stack.push_back("frame " + std::to_string(i));
  TestCase passed{"t_ok", TestStatus::Passed, "", {}, std::nullopt, std::nullopt};
  run.cases = {empty_msg, passed, long_stack};

  // The passing case between the two failures makes no cluster. An empty message is replaced by
  // the stack joined with ` | `, while the exemplar keeps it empty.
  auto r = debug::oracles::cluster_test_run(run);
  ASSERT_EQ(r.clusters.size(), 2u);
  EXPECT_EQ(r.clusters[0].kind, "test-failure");
  EXPECT_EQ(r.clusters[0].title, "t_stack");
  EXPECT_EQ(r.clusters[0].message, "at a.py:1 | at b.py:2");
  EXPECT_EQ(core::json::dump_compact(r.clusters[0].exemplar),
            R"({"test":"t_stack","message":"","stack":["at a.py:1","at b.py:2"]})");
  EXPECT_EQ(r.clusters[0].line, 1u);
  ASSERT_EQ(r.clusters[1].exemplar["stack"].size(), 12u);
  EXPECT_EQ(r.clusters[1].exemplar["stack"][11], "frame 11");
  EXPECT_FALSE(r.clusters[1].file);

  // The same failures now carry the variable in title and message, so they do not share a
  // signature with the plain run.
  auto f = debug::oracles::cluster_fault_env(run, "TZ", "Pacific/Kiritimati");
  ASSERT_EQ(f.clusters.size(), 2u);
  EXPECT_EQ(f.clusters[1].kind, "fault-robustness");
  EXPECT_EQ(f.clusters[1].title, "t_long under TZ=Pacific/Kiritimati");
  EXPECT_EQ(f.clusters[1].message, "t_long fails when TZ=Pacific/Kiritimati: boom 42");
  EXPECT_EQ(core::json::dump_compact(f.clusters[1].exemplar),
            R"({"env":{"TZ":"Pacific/Kiritimati"},"test":"t_long"})");

  EXPECT_TRUE(debug::oracles::cluster_test_run(TestRunResult{{passed}, 0, 1, 0, 0}).clusters.empty());
}

TEST(DebugCluster, CoverageTakesExactZeroOnly) {
  // Only d.py counts: 0.5 is above zero, -1.0 is below it and NaN equals nothing. A test such as
  // `pct <= 0` would let b.py in. The two d.py entries merge.
  auto r = debug::oracles::cluster_coverage(
      {{"a.py", 0.5}, {"b.py", -1.0}, {"c.py", std::nan("")}, {"d.py", 0.0}, {"e.py", 100.0}, {"d.py", 0.0}});
  ASSERT_EQ(r.clusters.size(), 1u);
  EXPECT_EQ(r.clusters[0].count, 2u);
  EXPECT_EQ(r.clusters[0].title, "never executed: d.py");
  EXPECT_EQ(r.clusters[0].message, "d.py has 0% coverage");
  EXPECT_FALSE(r.clusters[0].line);
  EXPECT_EQ(core::json::dump_compact(r.clusters[0].exemplar), R"({"pct":0.0})");
}

Issue listed(std::string title, std::optional<std::string> file, std::optional<uint64_t> line, std::string message,
             uint32_t count) {
  Issue is;
  is.kind = "diagnostic";
  is.title = std::move(title);
  is.file = std::move(file);
  is.line = line;
  is.message = std::move(message);
  is.count = count;
  return is;
}

TEST(DebugReport, ListingAndLabel) {
  EXPECT_EQ(IssueReport{}.to_prompt(5), "no issues found");
  EXPECT_EQ(IssueReport{}.to_prompt(0), "no issues found");

  IssueReport r;
  // t2 has a line but no file and shows `?`; t3 has a file but no line and shows no colon. With a
  // limit of 2, 5 - 2 = 3 are left for the closing line.
  r.clusters = {listed("t1", "a.rs", 3, "m1", 7), listed("t2", std::nullopt, 9, "m2", 3),
                listed("t3", "b.rs", std::nullopt, "m3", 1), listed("t4", "c", 1, "m4", 1),
                listed("t5", "d", 2, "m5", 1)};
  EXPECT_EQ(r.to_prompt(2),
            "diagnostic · t1 · a.rs:3 · m1 (×7)\n"
            "diagnostic · t2 · ? · m2 (×3)\n"
            "… and 3 more");
  EXPECT_EQ(r.to_prompt(0), "… and 5 more");
  std::string five = r.to_prompt(5);
  // Five entries take four line feeds: they separate the entries and do not end the text.
  EXPECT_EQ(std::count(five.begin(), five.end(), '\n'), 4);
  EXPECT_EQ(five.find("more"), std::string::npos);
  EXPECT_NE(five.find("diagnostic · t3 · b.rs · m3 (×1)"), std::string::npos);
  EXPECT_EQ(r.to_prompt(9), five);

  EXPECT_EQ(r.clusters[0].short_label(), "[diagnostic] t1 (a.rs)");
  EXPECT_EQ(r.clusters[1].short_label(), "[diagnostic] t2 (?)");

  // Messages are cut to 180 characters, not bytes.
  std::string persian;
  // Each ش takes two bytes in UTF-8, so a cut at 180 bytes would keep just 90 of them.
  for (int i = 0; i < 200; ++i) persian += "ش";
  IssueReport cut;
  cut.clusters = {listed("t", std::nullopt, std::nullopt, std::string(200, 'x'), 1),
                  listed("u", std::nullopt, std::nullopt, persian, 1)};
  std::string text = cut.to_prompt(2);
  std::string cut_persian;
  for (int i = 0; i < 180; ++i) cut_persian += "ش";
  EXPECT_EQ(text, "diagnostic · t · ? · " + std::string(180, 'x') + " (×1)\ndiagnostic · u · ? · " + cut_persian +
                      " (×1)");
}

}  // namespace
