/*
 * Spends a budget of probe steps on finding issues and ranks the places where failures occur. In
 * run_find_with the bandit selects a probe key, run_probe runs the matching tool and clusters its
 * output, and the number of signatures not yet credited goes back to the bandit as the outcome of
 * that step. The bandit's state and issues.json are read from the store and written back at the
 * end, so runs build on each other. record_results appends failures to results.jsonl, which steers
 * the targeted probe and feeds rank_suspects.
 */
#include "debug/finder.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "debug/cluster.hpp"
#include "debug/oracles/checks.hpp"
#include "debug/oracles/tests.hpp"
#include "stores/json_files.hpp"

namespace debug::oracles {

namespace fs = std::filesystem;
using core::json::Json;

// The lambdas capture copies of the toolchain, root and stop token, so the probes stay valid after
// the arguments are gone; run_find passes a temporary path.
Probes workspace_probes(const toolchain::Toolchain& tc, const fs::path& root, std::stop_token stop) {
  Probes p;
  p.tests = [tc, root, stop](const std::optional<std::string>& filter) {
    return run_tests(tc.test, root, filter, kFindTestTimeoutSecs, stop);
  };
  p.fault_env = [tc, root, stop] {
    // Variable and value must match the pair that run_probe hands to cluster_fault_env, since the
    // issue texts name them.
    return run_fault_env(tc.test, root, std::make_pair(std::string("TZ"), std::string("Pacific/Kiritimati")), stop);
  };
  p.diag = [tc, root, stop] { return run_diag(tc, root, stop); };
  p.coverage = [tc, root, stop] { return run_coverage(tc, root, stop); };
  return p;
}

namespace {

// Empty parts are kept, so "a||b" gives "a", "" and "b", and a key without a bar gives one part.
// The caller relies on this when it demands exactly three.
std::vector<std::string> split_bar(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

// The files of the recent failures, newest first, each once.
std::vector<std::string> recent_failing_files(const store::DebugStore& store) {
  std::vector<std::string> files;
  for (const auto& rec : store.read_jsonl_tail(store.file("results.jsonl"), 300)) {
    if (!rec.is_object()) continue;
    auto it = rec.find("file");
    // record_results writes null for a case without a file, and such records are passed over here.
    if (it == rec.end() || !it->is_string()) continue;
    std::string f = it->get<std::string>();
    if (!f.empty() && std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  }
  return files;
}

void append(std::vector<Issue>& into, IssueReport report) {
  for (auto& i : report.clusters) into.push_back(std::move(i));
}

// The issues of one probe step; `ran` tells whether the pair named a known probe.
std::vector<Issue> run_probe(const store::DebugStore& store, const Probes& probes, const std::string& strategy,
                             const std::string& oracle, bool& ran) {
  std::vector<Issue> issues;
  ran = true;
  if (strategy == "whole" && oracle == "tests") {
    append(issues, cluster_test_run(probes.tests(std::nullopt)));
  } else if (strategy == "targeted" && oracle == "tests") {
    auto files = recent_failing_files(store);
    if (files.empty()) {
      // With no failing file on record there is nothing to target, so the step runs the full suite
      // instead of being wasted.
      append(issues, cluster_test_run(probes.tests(std::nullopt)));
    } else {
      // Each file is a test run of its own with the file as filter. Up to three runs therefore
      // count as one step, and their time adds up in the elapsed figure given to the bandit.
      for (size_t i = 0; i < files.size() && i < 3; ++i) append(issues, cluster_test_run(probes.tests(files[i])));
    }
  } else if (strategy == "env" && oracle == "faults") {
    append(issues, cluster_fault_env(probes.fault_env(), "TZ", "Pacific/Kiritimati"));
  } else if (strategy == "whole" && oracle == "diag") {
    append(issues, cluster_diagnostics(probes.diag()));
  } else if (strategy == "whole" && oracle == "coverage") {
    append(issues, cluster_coverage(probes.coverage()));
  } else {
    // An unknown pair runs nothing and yields no issues; the flag lets the bandit's update tell
    // this from a probe that ran and found nothing.
    ran = false;
  }
  return issues;
}

void merge_issue(IssueReport& report, Issue issue) {
  for (auto& have : report.clusters) {
    if (have.signature == issue.signature) {
      // Takes the larger count, not the sum, because several steps may run the same probe and meet
      // the same failures again: counts of 3 and 2 give 3, not 5.
      have.count = std::max(have.count, issue.count);
      return;
    }
  }
  report.clusters.push_back(std::move(issue));
}

}  // namespace

IssueReport run_find_with(const store::DebugStore& store, const toolchain::Toolchain& tc, const Probes& probes,
                          uint64_t budget, bandit::ChaChaRng& rng, std::stop_token stop) {
  bandit::DebugBandit previous = bandit::DebugBandit::load(store);
  bandit::DebugBandit b;
  b.seed_from_prior(previous, 0.5);
  for (const auto& action : seed_actions(tc)) {
    std::string key = action.key();
    if (!b.arms.contains(key)) b.arm_mut(key);
  }
  IssueReport report;
  report.version = 0;
  // A bandit with no arm at all has nothing to choose: no step runs and the empty report
  // comes back (nothing is written either, as nothing was learned).
  if (b.arms.empty()) return report;

  // The deque remembers the order of crediting and the set answers lookups. Both must hold the
  // same signatures, so each insertion and removal below touches both.
  std::deque<std::string> credited(b.credited.begin(), b.credited.end());
  std::unordered_set<std::string> credited_set(credited.begin(), credited.end());
  uint64_t steps = std::max<uint64_t>(budget, 1);
  for (uint64_t step = 0; step < steps; ++step) {
    if (stop.stop_requested()) break;
    auto key = b.select(rng);
    if (!key) break;
    auto parts = split_bar(*key);
    // A key that does not split into scope, strategy and oracle uses up its step without running a
    // probe or updating the bandit.
    if (parts.size() != 3) continue;
    auto started = std::chrono::steady_clock::now();
    bool ran = false;
    std::vector<Issue> issues = run_probe(store, probes, parts[1], parts[2], ran);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::vector<std::string> fresh;
    // Only signatures outside the credited set count, so a probe that keeps finding the same
    // failures stops earning.
    for (const auto& issue : issues)
      if (!credited_set.contains(issue.signature)) fresh.push_back(issue.signature);
    b.update(*key, fresh.size(), static_cast<uint64_t>(elapsed.count()), ran, rng);
    for (const auto& sig : fresh) {
      // One step can list a signature twice, as when two targeted files produce it. The queue must
      // hold it once, or evicting one copy would erase it from the set while the other is still
      // queued.
      if (!credited_set.insert(sig).second) continue;
      credited.push_back(sig);
      // The oldest signature goes first. Once pushed out it is forgotten, and finding it again
      // counts as new.
      while (credited.size() > kCreditedCap) {
        credited_set.erase(credited.front());
        credited.pop_front();
      }
    }
    // The issues are moved away here, so this has to come after their signatures have been read.
    for (auto& issue : issues) merge_issue(report, std::move(issue));
  }
  b.credited.assign(credited.begin(), credited.end());

  // Stored issues that this run did not meet are kept behind the new ones. For a signature found
  // again, this run's version replaces the stored one, and the set also drops repeats within the
  // stored list.
  if (auto stored = store.read_record<IssueReport>(store.file("issues.json"))) {
    std::unordered_set<std::string> found;
    for (const auto& i : report.clusters) found.insert(i.signature);
    for (auto& old : stored->clusters)
      if (found.insert(old.signature).second) report.clusters.push_back(std::move(old));
  }
  // A stop request only leaves the loop, so an interrupted run still saves what it learned.
  b.save(store);
  (void)store.write_json(store.file("issues.json"), report.to_json());
  return report;
}

IssueReport run_find(const store::DebugStore& store, const toolchain::Toolchain& tc, const std::string& root,
                     uint64_t budget, std::stop_token stop) {
  auto rng = bandit::ChaChaRng::from_os();
  return run_find_with(store, tc, workspace_probes(tc, fs::path(root), stop), budget, rng, stop);
}

void record_results(const store::DebugStore& store, const TestRunResult& run) {
  for (const auto& c : run.cases) {
    if (c.status != TestStatus::Failed) continue;
    Json rec = Json::object();
    rec["test"] = c.name;
    rec["passed"] = false;
    rec["file"] = c.file ? Json(*c.file) : Json(nullptr);
    rec["message"] = c.message;
    Json stack = Json::array();
    // Records hold at most 20 stack lines, which also limits how deep a frame rank_suspects can
    // see in them.
    for (size_t i = 0; i < c.stack.size() && i < 20; ++i) stack.push_back(c.stack[i]);
    rec["stack"] = std::move(stack);
    rec["at"] = stores::now_iso();
    (void)store.append_jsonl(store.file("results.jsonl"), rec);
  }
}

namespace {

// "::" or ".py" anywhere is enough, while the other extensions need a colon after them:
// "main.go:12" counts as a location and "main.go" does not. Lines from node_modules are dropped as
// library code.
bool is_location(const std::string& s) {
  bool marked = s.find("::") != std::string::npos || s.find(".py") != std::string::npos ||
                s.find(".rs:") != std::string::npos || s.find(".go:") != std::string::npos ||
                s.find(".js:") != std::string::npos;
  return marked && s.find("node_modules") == std::string::npos;
}

}  // namespace

// Tallies the stack lines of recent failures by their full text, so two lines of one source file
// are separate suspects.
std::string rank_suspects(const store::DebugStore& store) {
  struct Tally {
    std::string location;
    uint64_t count = 0;
    uint64_t deepest = 0;
  };
  std::vector<Tally> table;  // first-seen order, so equal ranks keep a stable order
  std::unordered_map<std::string, size_t> index;
  for (const auto& rec : store.read_jsonl_tail(store.file("results.jsonl"), 400)) {
    if (!rec.is_object()) continue;
    auto passed = rec.find("passed");
    auto stack = rec.find("stack");
    if (passed == rec.end() || !passed->is_boolean() || passed->get<bool>()) continue;
    if (stack == rec.end() || !stack->is_array()) continue;
    uint64_t pos = 0;
    for (const auto& el : *stack) {
      // Positions start at 1 and include lines that are skipped below, so the printed frame is the
      // real place in the stack.
      ++pos;
      if (!el.is_string()) continue;
      const std::string& s = el.get_ref<const std::string&>();
      if (!is_location(s)) continue;
      auto [it, inserted] = index.try_emplace(s, table.size());
      if (inserted) table.push_back({s});
      // The reference is taken after the push_back, which may have moved the table's elements.
      Tally& t = table[it->second];
      t.count += 1;
      t.deepest = std::max(t.deepest, pos);
    }
  }
  if (table.empty()) return "no failing executions recorded yet — run `run_tests` or `issues_find` first";
  std::stable_sort(table.begin(), table.end(), [](const Tally& a, const Tally& b) {
    // More occurrences rank first. On a tie the location whose greatest frame position is smaller
    // wins: 3 hits reaching frame 2 come before 3 hits reaching frame 5.
    if (a.count != b.count) return a.count > b.count;
    return a.deepest < b.deepest;
  });
  std::string out;
  for (size_t i = 0; i < table.size() && i < 10; ++i) {
    if (i) out += "\n";
    out += table[i].location + " (in " + std::to_string(table[i].count) + " failures, frame " +
           std::to_string(table[i].deepest) + ")";
  }
  return out;
}

}  // namespace debug::oracles
