/*
 * Connects the debug library to the agent through two hooks, a harness backend and a
 * baseline-capture function, both registered by install_debug_engine. The toolchain travels
 * between calls as JSON: detection writes it, and fix verification and baseline capture read it
 * back, using a freshly detected one when the JSON does not convert. Baseline capture,
 * verification and revert each wrap the store path they are given in a DebugStore, so they must be
 * given the same path to share its records.
 */
#include "agent/debug_engine.hpp"

#include "agent/harness.hpp"
#include "agent/runner/run_loop.hpp"
#include "app_state/data_dir.hpp"
#include "debug/referee.hpp"
#include "debug/store.hpp"

namespace agent {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// A missing command is written as null, which command_from reads back as missing. The runner goes
// out as its enumerator number, so reordering that enum changes the meaning of JSON already
// written.
Json command_json(const std::optional<debug::toolchain::CommandSpec>& spec) {
  if (!spec) return nullptr;
  Json j = Json::object();
  j["argv"] = spec->argv;
  j["runner"] = static_cast<int>(spec->runner);
  return j;
}

// False means malformed, not missing: an absent or null key returns true and leaves `out` as it
// was. `out` is assigned only after every check has passed.
bool command_from(const Json& j, const char* key, std::optional<debug::toolchain::CommandSpec>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  auto argv = it->find("argv");
  auto runner = it->find("runner");
  if (argv == it->end() || !argv->is_array() || argv->empty() || runner == it->end() || !runner->is_number_integer())
    return false;
  debug::toolchain::CommandSpec spec;
  for (const auto& a : *argv) {
    if (!a.is_string()) return false;
    spec.argv.push_back(a.get<std::string>());
  }
  int r = runner->get<int>();
  // Generic is taken as the highest runner; an enumerator added after it would be refused here.
  if (r < 0 || r > static_cast<int>(debug::toolchain::TestRunner::Generic)) return false;
  spec.runner = static_cast<debug::toolchain::TestRunner>(r);
  out = std::move(spec);
  return true;
}

class EngineBackend final : public harness::DebugBackend {
 public:
  fs::path store_dir(const fs::path& workspace) override {
    return debug::store::DebugStore::for_workspace(workspace, app_state::resolve_data_dir()).dir;
  }

  std::optional<Json> detect_toolchain(const fs::path& workspace) override {
    auto tc = debug::toolchain::detect(workspace);
    // Without a test command the workspace counts as having no toolchain, even if a diagnostic or
    // coverage command was found.
    if (!tc.test) return std::nullopt;
    return toolchain_to_json(tc);
  }

  Verdict verify_fix(const fs::path& store, const Json& toolchain, const fs::path& workspace,
                     std::stop_token stop) override {
    auto tc = toolchain_from_json(toolchain).value_or(debug::toolchain::detect(workspace));
    auto verdict = debug::referee::verify_fix(debug::store::DebugStore{store}, tc, workspace, stop);
    // The second field tells whether the referee listed any changed files, independently of
    // whether the fix passed.
    return Verdict{verdict.passed, !verdict.changed_files.empty(), verdict.summary()};
  }

  Revert revert(const fs::path& store, const fs::path& workspace) override { return revert_workspace(store, workspace); }
};

}  // namespace

harness::DebugBackend::Revert revert_workspace(const fs::path& store, const fs::path& workspace) {
  debug::store::DebugStore s{store};
  harness::DebugBackend::Revert r;
  auto snap = s.read_record<debug::referee::WorkspaceSnapshot>(s.file("snapshot.json"));
  // With no readable snapshot the default result goes back with no error text, which sets this
  // case apart from a restore that failed.
  if (!snap) return r;
  auto restored = debug::referee::restore_snapshot(workspace, *snap, s);
  if (!restored.ok()) {
    r.error = restored.error().message;
    return r;
  }
  r.restored = true;
  r.written = restored.value().written;
  r.kept = restored.value().kept;
  r.kept_dir = restored.value().kept_dir;
  return r;
}

Json toolchain_to_json(const debug::toolchain::Toolchain& tc) {
  Json j = Json::object();
  j["test"] = command_json(tc.test);
  j["diag"] = command_json(tc.diag);
  j["coverage"] = command_json(tc.coverage);
  j["language"] = static_cast<int>(tc.language);
  return j;
}

// All or nothing: one malformed command rejects the whole value. The language is required although
// the commands are not, so {} gives nothing.
std::optional<debug::toolchain::Toolchain> toolchain_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  debug::toolchain::Toolchain tc;
  if (!command_from(j, "test", tc.test) || !command_from(j, "diag", tc.diag) || !command_from(j, "coverage", tc.coverage))
    return std::nullopt;
  auto lang = j.find("language");
  if (lang == j.end() || !lang->is_number_integer()) return std::nullopt;
  int l = lang->get<int>();
  if (l < 0 || l > static_cast<int>(debug::toolchain::Language::Unrecognized)) return std::nullopt;
  tc.language = static_cast<debug::toolchain::Language>(l);
  return tc;
}

void install_debug_engine() {
  harness::set_debug_backend(std::make_shared<EngineBackend>());
  runner::set_baseline_capture([](const fs::path& store, const Json& toolchain, const fs::path& workspace,
                                  std::stop_token stop) {
    auto tc = toolchain_from_json(toolchain).value_or(debug::toolchain::detect(workspace));
    auto baseline = debug::referee::capture_baseline(debug::store::DebugStore{store}, tc, workspace, stop);
    runner::BaselineEvidence evidence;
    evidence.clusters = baseline.issues.clusters.size();
    // The report is filled in only when there are issue clusters; otherwise the count is zero and
    // the report keeps its default.
    if (!baseline.issues.clusters.empty()) evidence.report = baseline.issues.to_prompt(20);
    return evidence;
  });
}

}  // namespace agent
