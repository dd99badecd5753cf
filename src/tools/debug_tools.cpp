// The debug engine's operations on the tool handle. The engine (test runs against a stored
// baseline, probes, suspects, coverage, workspace snapshots) is not part of this process yet,
// so each operation answers that it cannot run; nothing is pretended.
#include "tools/tools.hpp"

namespace tools {

namespace {

std::string engine_missing(const char* tool) {
  return std::string("Error: the debug engine is not available in this process, so ") + tool + " cannot run.";
}

}  // namespace

std::string Tools::debug_run_tests(const std::optional<std::string>&) const { return engine_missing("run_tests"); }
std::string Tools::debug_issues_find(std::optional<int64_t>) const { return engine_missing("issues_find"); }
std::string Tools::debug_verify_fix() const { return engine_missing("verify_fix"); }
std::string Tools::debug_rank_suspects() const { return engine_missing("rank_suspects"); }
std::string Tools::debug_coverage_report() const { return engine_missing("coverage_report"); }
std::string Tools::debug_snapshot() const { return engine_missing("debug_snapshot"); }
std::string Tools::debug_revert() const { return engine_missing("debug_revert"); }

}  // namespace tools
