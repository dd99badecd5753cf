// The closed-loop debug engine's seven tools on the tool handle: run the tests, search for
// issues, rank suspects, report never-executed files, verify a fix, and take or restore the
// workspace snapshot. Every answer is one text for the model, refusals included. A stopped
// run (the session's abort flag) stops the running command and the search between steps.
#include <algorithm>
#include <variant>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "app_state/data_dir.hpp"
#include "debug/abort_watch.hpp"
#include "debug/bandit.hpp"
#include "debug/cluster.hpp"
#include "debug/finder.hpp"
#include "debug/oracles/checks.hpp"
#include "debug/oracles/tests.hpp"
#include "debug/referee.hpp"
#include "debug/store.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

// What a debug operation needs once the workspace is accepted. `root` is a copy, so the engine
// doesn't depend on the tool handle's `workdir` after it is built.
struct Engine {
  debug::store::DebugStore store;
  debug::toolchain::Toolchain toolchain;
  std::filesystem::path root;
};

using debug::AbortWatch;

}  // namespace

// The shared first step: the workspace's store and toolchain, or the refusal text.
static std::variant<Engine, std::string> debug_engine(const Tools& t) {
  // Refusals come back as the string alternative, and each tool below returns that text unchanged
  // before it touches the `Engine`.
  if (!t.ctx.workdir) return std::string("debug tools need a working directory");
  const auto& root = *t.ctx.workdir;
  // With an application state its data folder is used; without one the folder is resolved afresh,
  // so the tools also work on a handle that has no state.
  std::filesystem::path data = t.state ? t.state->data_dir() : app_state::resolve_data_dir();
  Engine e{debug::store::DebugStore::for_workspace(root, data), debug::toolchain::detect(root), root};
  // A toolchain counts as recognized only if it has a test command. The check covers all seven
  // tools, so even a snapshot or a revert is refused in a workspace without one.
  if (!e.toolchain.test)
    return std::string(
        "no recognized toolchain in this workspace (Cargo.toml / pyproject.toml / package.json / go.mod / pom.xml)");
  return e;
}

std::string Tools::debug_run_tests(const std::optional<std::string>& target) const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  // The target goes to the test runner as one argument: one that begins with "-" would be
  // read as an option (pytest's --basetemp, for one, empties the folder it names).
  if (target && core::text::trim(*target).starts_with("-"))
    return "run_tests: the target must be a test file or a test name filter, not an option (it begins with \"-\")";
  // Named and kept on the stack so that the watch outlives the call using its token; a temporary
  // would be gone before the run starts.
  AbortWatch watch(interrupt);
  auto run = debug::oracles::run_tests(e.toolchain.test, e.root, target, 240, watch.token());
  // Recorded before the clustering, so the store holds the outcome of this run for later calls
  // whatever the report shows.
  debug::oracles::record_results(e.store, run);
  auto report = debug::oracles::cluster_test_run(run);
  // A run can end without an exit code, which is printed as "n/a" rather than as a number that
  // could be taken for a real status.
  std::string exit = run.exit_code ? std::to_string(*run.exit_code) : "n/a";
  return "tests: " + std::to_string(run.passed) + " passed, " + std::to_string(run.failed) + " failed, " +
         std::to_string(run.skipped) + " skipped (exit " + exit + ")\n" + report.to_prompt(15);
}

std::string Tools::debug_issues_find(std::optional<int64_t> budget) const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  AbortWatch watch(interrupt);
  // No budget means 3 steps. A given one is raised to at least 1 before the cast, since a negative
  // number would wrap to a huge unsigned one: -5 gives 1, not 18446744073709551611.
  uint64_t steps = budget ? static_cast<uint64_t>(std::max<int64_t>(*budget, 1)) : 3;
  auto report = debug::oracles::run_find(e.store, e.toolchain, e.root.string(), steps, watch.token());
  // Loaded after the search, so the summary is built from the store as the search left it and not
  // from its earlier state.
  auto bandit = debug::bandit::DebugBandit::load(e.store);
  return "issues (" + std::to_string(report.clusters.size()) + " clusters):\n" + report.to_prompt(25) +
         "\n\noracle learning (which probe pays):\n" + bandit.to_summary();
}

std::string Tools::debug_verify_fix() const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  AbortWatch watch(interrupt);
  return debug::referee::verify_fix(e.store, e.toolchain, e.root, watch.token()).summary();
}

// Works from the store alone: neither the toolchain nor an abort token is passed on, so the answer
// rests on what has been recorded there.
std::string Tools::debug_rank_suspects() const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  return debug::oracles::rank_suspects(std::get<Engine>(got).store);
}

std::string Tools::debug_coverage_report() const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  AbortWatch watch(interrupt);
  auto entries = debug::oracles::run_coverage(e.toolchain, e.root, watch.token());
  // An empty list is answered as missing data. Going on would print "0 never-executed files",
  // which reads like full coverage.
  if (entries.empty()) return "no coverage data — the workspace's coverage tool is unavailable or produced no output";
  auto report = debug::oracles::cluster_coverage(entries);
  return "coverage gaps (" + std::to_string(report.clusters.size()) + " never-executed files):\n" +
         report.to_prompt(20);
}

std::string Tools::debug_snapshot() const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  auto snap = debug::referee::snapshot_workspace(e.root);
  // `debug_revert` looks for this same file name, so the two must change together. The name is
  // fixed, so a workspace has one current snapshot and not a series of them.
  auto written = e.store.write_json(e.store.file("snapshot.json"), snap.to_json());
  if (!written.ok()) return "snapshot failed: " + written.error().message;
  // The truncation mark tells the model that a later revert can't cover the whole workspace.
  return "snapshot of " + std::to_string(snap.files.size()) + " files" + (snap.truncated ? " (truncated)" : "") +
         " captured";
}

std::string Tools::debug_revert() const {
  auto got = debug_engine(*this);
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  auto& e = std::get<Engine>(got);
  // A record that can't be read is handled like one that was never written: nothing is restored
  // and the answer says how to make a snapshot.
  auto snap = e.store.read_record<debug::referee::WorkspaceSnapshot>(e.store.file("snapshot.json"));
  if (!snap) return "no snapshot to revert from — run `debug_snapshot` or start a debug run first";
  auto restored = debug::referee::restore_snapshot(e.root, *snap, e.store);
  if (!restored.ok()) return "revert failed: " + restored.error().message;
  std::string out = "reverted " + std::to_string(restored.value().written) + " files from snapshot";
  // The folder is named only when something was kept, so the model can find the versions that the
  // revert replaced.
  if (restored.value().kept > 0) out += " (overwritten versions kept in " + restored.value().kept_dir.string() + ")";
  return out;
}

}  // namespace tools
