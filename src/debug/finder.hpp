// Issue finding and suspect ranking over a workspace's debug store: the finder spends a
// budget of probe steps chosen by the bandit and merges what they find into issues.json;
// every failing test case goes to results.jsonl; the ranking reads the recent failures'
// stack lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "debug/bandit.hpp"
#include "debug/records.hpp"
#include "debug/store.hpp"
#include "debug/toolchain.hpp"

namespace debug::oracles {

inline constexpr uint64_t kFindTestTimeoutSecs = 240;
inline constexpr size_t kCreditedCap = 5000;

// The probe steps run through this seam so tests can stand in for the workspace's tools.
struct Probes {
  std::function<TestRunResult(const std::optional<std::string>& filter)> tests;
  std::function<TestRunResult()> fault_env;
  std::function<std::vector<Diagnostic>()> diag;
  std::function<std::vector<CoverageEntry>()> coverage;
};
// The real probes: the toolchain's commands in `root`.
Probes workspace_probes(const toolchain::Toolchain& tc, const std::filesystem::path& root, std::stop_token stop);

// Runs max(budget, 1) probe steps (fewer when `stop` is requested between steps), saves the
// bandit and issues.json, returns the merged report. Never fails.
IssueReport run_find(const store::DebugStore& store, const toolchain::Toolchain& tc, const std::string& root,
                     uint64_t budget, std::stop_token stop = {});
IssueReport run_find_with(const store::DebugStore& store, const toolchain::Toolchain& tc, const Probes& probes,
                          uint64_t budget, bandit::ChaChaRng& rng, std::stop_token stop = {});

// Appends one failure record per failing case to results.jsonl.
void record_results(const store::DebugStore& store, const TestRunResult& run);

std::string rank_suspects(const store::DebugStore& store);

}  // namespace debug::oracles
