// The issue finder over stand-in probes (the real tools run in the referee's tests): the
// budget, probe registration, broken and unknown keys, the targeted probe's file order,
// crediting and its cap, the merge of counts and of the stored report, cancellation; and
// the failure log with the suspect ranking read from it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "debug/bandit.hpp"
#include "debug/cluster.hpp"
#include "debug/finder.hpp"

namespace {

namespace fs = std::filesystem;
using debug::IssueReport;
using debug::TestCase;
using debug::TestRunResult;
using debug::TestStatus;
using debug::bandit::BetaArm;
using debug::bandit::ChaChaRng;
using debug::bandit::DebugBandit;
using debug::oracles::Probes;
using debug::store::DebugStore;
using Json = core::json::Json;

TestCase failing(const std::string& name, const std::string& message = "boom") {
  TestCase c;
  c.name = name;
  c.status = TestStatus::Failed;
  c.message = message;
  return c;
}

TestRunResult run_of(std::vector<TestCase> cases) {
  TestRunResult r;
  r.cases = std::move(cases);
  return r;
}

// Gives each test a fresh store in its own temporary directory, and probes that record their calls
// in place of real tools. Members are built in the order declared, so tmp has to stand before
// store. The fixed seed makes the bandit's draws repeat.
class FinderTest : public ::testing::Test {
 protected:
  core::TempDir tmp = core::TempDir::create("debug-test-").value();
  DebugStore store{tmp.path() / "store"};
  ChaChaRng rng{std::array<uint8_t, 32>{1, 2, 3}};
  std::vector<std::optional<std::string>> test_calls;
  int fault_calls = 0, diag_calls = 0, coverage_calls = 0;
  // The tests probe calls this function when it runs, so a test can set its own answer before
  // find(). The default reports no cases.
  std::function<TestRunResult(const std::optional<std::string>&)> tests_answer = [](const auto&) {
    return TestRunResult{};
  };

  Probes probes() {
    Probes p;
    p.tests = [this](const std::optional<std::string>& f) {
      test_calls.push_back(f);
      return tests_answer(f);
    };
    p.fault_env = [this] {
      ++fault_calls;
      return TestRunResult{};
    };
    p.diag = [this] {
      ++diag_calls;
      return std::vector<debug::Diagnostic>{};
    };
    p.coverage = [this] {
      ++coverage_calls;
      return std::vector<debug::CoverageEntry>{};
    };
    return p;
  }

  // A prior whose only arm is `key`, strong enough to be chosen every time.
  void only_arm(const std::string& key, std::vector<std::string> credited = {}) {
    // alpha is 1e6 and beta is 1, a mean of 1e6 / (1e6 + 1), about 0.999999. Starting from an
    // empty bandit keeps other arms and old credits out.
    DebugBandit b;
    b.arms[key] = BetaArm{1e6, 1, 0, 0, 0};
    b.credited = std::move(credited);
    b.save(store);
  }

  // The default toolchain names no command and so adds no arm: the search has just what only_arm
  // stored.
  IssueReport find(uint64_t budget, const debug::toolchain::Toolchain& tc = {}) {
    return debug::oracles::run_find_with(store, tc, probes(), budget, rng);
  }

  // Appending in this order puts the newest record last. The function returns void because
  // ASSERT_TRUE leaves by a plain return, which ends this helper and not the calling test.
  void log_files(const std::vector<Json>& files_oldest_first) {
    for (const auto& f : files_oldest_first)
      ASSERT_TRUE(store.append_jsonl(store.file("results.jsonl"), Json{{"test", "t"}, {"passed", false}, {"file", f},
                                                                       {"message", ""}, {"stack", Json::array()},
                                                                       {"at", "x"}})
                      .ok());
  }
};

debug::toolchain::Toolchain tests_only() {
  debug::toolchain::Toolchain tc;
  // Only the test command is set, so the three test probes register and the checker and coverage
  // ones do not.
  tc.test = debug::toolchain::CommandSpec{{"pytest"}, debug::toolchain::TestRunner::Pytest};
  tc.language = debug::toolchain::Language::Python;
  return tc;
}

TEST_F(FinderTest, ABudgetOfZeroRunsOneStepOverTheThreeTestProbes) {
  auto report = find(0, tests_only());
  EXPECT_EQ(report.version, 0u);
  // The draw decides which of the three arms runs. Two of them add to test_calls and the third to
  // fault_calls, so the sum is what stays fixed. With an empty log the targeted arm makes one call
  // as well.
  EXPECT_EQ(test_calls.size() + fault_calls, 1u);
  auto saved = DebugBandit::load(store);
  ASSERT_EQ(saved.arms.size(), 3u);
  EXPECT_TRUE(saved.arms.contains("whole|whole|tests"));
  EXPECT_TRUE(saved.arms.contains("failing|targeted|tests"));
  EXPECT_TRUE(saved.arms.contains("whole|env|faults"));
  EXPECT_EQ(saved.total_plays, 1u);
  EXPECT_TRUE(fs::exists(store.file("issues.json")));
}

TEST_F(FinderTest, BrokenAndUnknownKeysSpendStepsWithoutRunningAnything) {
  // This key has two parts, not three: it uses up steps but records no play.
  only_arm("two|parts");
  find(3);
  auto saved = DebugBandit::load(store);
  EXPECT_EQ(saved.total_plays, 0u);
  EXPECT_EQ(saved.arms.at("two|parts").plays, 0u);
  // The excess over 1 is halved once per search, not per step: 999999 * 0.5 + 1 = 500000.5, even
  // after three steps.
  EXPECT_EQ(saved.arms.at("two|parts").alpha, (1e6 - 1) * 0.5 + 1);
  only_arm("x|foo|bar");
  find(2);
  saved = DebugBandit::load(store);
  // A three-part key that names no known probe does count as played. Beta starts at 1, which the
  // halving leaves alone, and gains 1 for each of the two steps.
  EXPECT_EQ(saved.arms.at("x|foo|bar").plays, 2u);
  EXPECT_EQ(saved.arms.at("x|foo|bar").credit, 0.0);
  EXPECT_EQ(saved.arms.at("x|foo|bar").beta, 3.0);
  EXPECT_TRUE(test_calls.empty());
  EXPECT_EQ(fault_calls + diag_calls + coverage_calls, 0);
}

TEST_F(FinderTest, NoArmAtAllRunsNoStep) {
  auto report = find(5);
  EXPECT_EQ(report.version, 0u);
  EXPECT_TRUE(report.clusters.empty());
  EXPECT_TRUE(test_calls.empty());
  EXPECT_FALSE(fs::exists(store.file("bandit.json")));
}

TEST_F(FinderTest, TargetedProbeRunsTheThreeNewestFailingFiles) {
  only_arm("failing|targeted|tests");
  // Oldest first: d, c, a, b, a  — so from the newest back: a, b, a, c, d.
  log_files({"d", "c", "a", "b", "a"});
  find(1);
  // Going back from the newest, the second a is skipped as a repeat, and d is left out once three
  // files are found.
  EXPECT_EQ(test_calls, (std::vector<std::optional<std::string>>{"a", "b", "c"}));
  // Null or empty files fall back to the whole suite.
  fs::remove(store.file("results.jsonl"));
  log_files({nullptr, ""});
  test_calls.clear();
  find(1);
  EXPECT_EQ(test_calls, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(FinderTest, CreditedSignaturesEarnOnlyTheRunProbeReward) {
  tests_answer = [](const auto&) { return run_of({failing("test_x")}); };
  // Clustering the same failure here gives the signature the search will produce, so the test
  // needs no fixed hash.
  auto sig = debug::oracles::cluster_test_run(run_of({failing("test_x")})).clusters.at(0).signature;
  only_arm("whole|whole|tests", {sig});
  find(1);
  auto saved = DebugBandit::load(store);
  EXPECT_DOUBLE_EQ(saved.arms.at("whole|whole|tests").credit, 0.25);
  EXPECT_EQ(saved.credited, std::vector<std::string>{sig});
  // A new one earns the full reward, and enters the list once although two runs found it.
  only_arm("failing|targeted|tests");
  log_files({"f1", "f2"});
  find(1);
  saved = DebugBandit::load(store);
  EXPECT_DOUBLE_EQ(saved.arms.at("failing|targeted|tests").credit, 1.0);
  // 500000.5 from the halving, plus 1 for the full reward. The reward is 1.0 for the step, not for
  // each of its two runs.
  EXPECT_EQ(saved.arms.at("failing|targeted|tests").alpha, (1e6 - 1) * 0.5 + 2);
  EXPECT_EQ(saved.credited, std::vector<std::string>{sig});
}

TEST_F(FinderTest, TheCreditedListKeepsTheNewestFiveThousand) {
  std::vector<std::string> full;
  for (int i = 0; i < 5000; ++i) full.push_back("old" + std::to_string(i));
  tests_answer = [](const auto&) { return run_of({failing("test_new")}); };
  only_arm("whole|whole|tests", full);
  find(1);
  auto saved = DebugBandit::load(store);
  ASSERT_EQ(saved.credited.size(), 5000u);
  // 5000 old entries and one new make 5001, so old0 drops off the front.
  EXPECT_EQ(saved.credited.front(), "old1");
  EXPECT_EQ(saved.credited.back(),
            debug::oracles::cluster_test_run(run_of({failing("test_new")})).clusters.at(0).signature);
}

TEST_F(FinderTest, MergesCountsWithinASearchAndKeepsEarlierClustersAfterIt) {
  auto x = debug::oracles::cluster_test_run(run_of({failing("test_X", "x")})).clusters.at(0);
  auto y_old = debug::oracles::cluster_test_run(run_of({failing("test_Y", "y")})).clusters.at(0);
  y_old.count = 9;
  IssueReport stored;
  stored.clusters = {x, y_old};
  ASSERT_TRUE(store.write_json(store.file("issues.json"), stored.to_json()).ok());
  int step = 0;
  tests_answer = [&step](const auto&) {
    ++step;
    // The largest count from a single step is kept, not the sum: Y has 3 then 1 and ends at 3, Z
    // has 1 then 2 and ends at 2. test_X comes only from the stored report and goes last.
    if (step == 1) return run_of({failing("test_Y", "y"), failing("test_Y", "y"), failing("test_Y", "y")});
    if (step == 2) return run_of({failing("test_Y", "y"), failing("test_Z", "z")});
    return run_of({failing("test_Z", "z"), failing("test_Z", "z")});
  };
  only_arm("whole|whole|tests");
  auto report = find(3);
  ASSERT_EQ(report.clusters.size(), 3u);
  EXPECT_EQ(report.clusters[0].title, "test_Y");
  EXPECT_EQ(report.clusters[0].count, 3u);  // as this search found it, not the stored 9
  EXPECT_EQ(report.clusters[1].title, "test_Z");
  EXPECT_EQ(report.clusters[1].count, 2u);  // raised from 1 by the third step
  EXPECT_EQ(report.clusters[2].title, "test_X");
  auto back = store.read_record<IssueReport>(store.file("issues.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, report);
}

TEST_F(FinderTest, AStopEndsTheSearchBetweenSteps) {
  std::stop_source stop;
  tests_answer = [&stop](const auto&) {
    // The stop is raised inside the first step, which still finishes; the four steps left in the
    // budget do not start.
    stop.request_stop();
    return TestRunResult{};
  };
  only_arm("whole|whole|tests");
  debug::oracles::run_find_with(store, {}, probes(), 5, rng, stop.get_token());
  EXPECT_EQ(test_calls.size(), 1u);
}

TEST_F(FinderTest, RecordResultsWritesOneLinePerFailingCase) {
  TestRunResult run;
  TestCase pass;
  pass.name = "ok";
  pass.status = TestStatus::Passed;
  TestCase bad = failing("test_bad", "assert 1 == 2");
  bad.file = "tests/test_calc.py";
  for (int i = 0; i < 30; ++i) bad.stack.push_back("line " + std::to_string(i));
  run.cases = {pass, bad, pass, failing("nofile")};
  debug::oracles::record_results(store, run);
  auto lines = store.read_jsonl_tail(store.file("results.jsonl"), 10);
  ASSERT_EQ(lines.size(), 2u);
  // The tail comes newest first, so test_bad, logged before nofile, is at index 1.
  const Json& rec = lines[1];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"test", "passed", "file", "message", "stack", "at"}));
  EXPECT_EQ(rec["file"], "tests/test_calc.py");
  EXPECT_EQ(rec["passed"], false);
  EXPECT_EQ(rec["stack"].size(), 20u);
  EXPECT_EQ(rec["stack"][19], "line 19");
  EXPECT_TRUE(rec["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(lines[0]["file"].is_null());
}

TEST_F(FinderTest, RankingCountsLocationsAndOrdersByCountThenDepth) {
  EXPECT_EQ(debug::oracles::rank_suspects(store),
            "no failing executions recorded yet — run `run_tests` or `issues_find` first");
  auto rec = [&](Json stack, Json passed = false) {
    ASSERT_TRUE(store.append_jsonl(store.file("results.jsonl"), Json{{"passed", passed}, {"stack", stack}}).ok());
  };
  // deep.rs:1 stands at positions 2 and 5 (4 times); shallow.py at 1 and 2 (4 times).
  rec(Json{"x", "src/deep.rs:1", 7, "x", "src/deep.rs:1"});
  // Positions count entries of any type, so the 7 takes place 3 in the record above. Occurrences
  // add up, not records: deep.rs:1 has 2 + 2 and shallow.py 1 + 3.
  rec(Json{"src/deep.rs:1", "src/deep.rs:1", "app/shallow.py"});
  rec(Json{"app/shallow.py", "app/shallow.py", "app/shallow.py"});
  rec(Json{"node_modules/x/index.js:3", "at foo (bar.ts:3)", "pkg::module::function"});
  rec(Json{"src/lib.rs:10"}, true);   // a passing record is skipped
  rec("not an array");
  // The frame shown is the largest position seen, 5 for deep.rs:1 and 3 for shallow.py; with equal
  // counts the smaller goes first. The node_modules path and the `at foo (...)` text are left out
  // of the ranking.
  std::string got = debug::oracles::rank_suspects(store);
  EXPECT_EQ(got,
            "app/shallow.py (in 4 failures, frame 3)\n"
            "src/deep.rs:1 (in 4 failures, frame 5)\n"
            "pkg::module::function (in 1 failures, frame 3)");
}

}  // namespace
