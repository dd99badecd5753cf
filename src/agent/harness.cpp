#include "agent/harness.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace agent::harness {
namespace fs = std::filesystem;
using core::json::Json;
namespace {

std::mutex g_backend_mu;
std::shared_ptr<DebugBackend>& backend_slot() {
  static std::shared_ptr<DebugBackend> b;
  return b;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A path from snapshot.json that stays inside the workspace.
std::optional<fs::path> inside(const fs::path& root, const std::string& rel) {
  fs::path p = fs::path(rel).lexically_normal();
  if (p.empty() || p.is_absolute() || *p.begin() == "..") return std::nullopt;
  return root / p;
}

std::string compact_time() {
  std::string s = stores::now_iso();
  std::string out;
  for (char c : s.substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

void set_debug_backend(std::shared_ptr<DebugBackend> backend) {
  std::lock_guard g(g_backend_mu);
  backend_slot() = std::move(backend);
}

std::shared_ptr<DebugBackend> debug_backend() {
  std::lock_guard g(g_backend_mu);
  return backend_slot();
}

std::optional<DebugHarness> DebugHarness::create(const fs::path& workspace, std::string goal) {
  auto backend = debug_backend();
  if (!backend) return std::nullopt;
  fs::path store = backend->store_dir(workspace);
  auto toolchain = backend->detect_toolchain(workspace);
  if (!toolchain) return std::nullopt;
  DebugHarness h;
  h.store = store;
  h.workspace = workspace;
  h.goal = std::move(goal);
  h.run_id = stores::new_id();
  h.started = stores::now_iso();
  h.toolchain = std::move(*toolchain);
  h.backend_ = std::move(backend);
  return h;
}

Outcome DebugHarness::check_final(const std::string& answer) {
  DebugBackend::Verdict verdict;
  try {
    verdict = backend_->verify_fix(store, toolchain, workspace);
  } catch (...) {
    verdict = {false, false,
               "VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none\naudit flags: verifier crashed"};
  }
  ++attempts;
  if (verdict.passed) {
    verified = true;
    finish();
    return Accepted{answer + "\n\n[VERIFIED — " + verdict.summary + "]"};
  }
  if (attempts >= max_attempts) {
    finish();
    return Accepted{answer + "\n\n[VERIFICATION EXHAUSTED after " + std::to_string(attempts) +
                    " attempts — the fix could not be proved. " + verdict.summary + "]"};
  }
  std::string kept;
  if (verdict.files_changed) kept = revert_to_snapshot();
  std::string feedback = "VERIFIER (attempt " + std::to_string(attempts) + "/" + std::to_string(max_attempts) +
                         "):\n" + verdict.summary +
                         "\n\nThe workspace was reverted to the pre-fix snapshot. Fix the issues with a genuinely "
                         "different approach, then run verify_fix again before final_answer. If you cannot make it "
                         "pass, report honestly via final_answer anyway.";
  if (!kept.empty()) feedback += "\n" + kept;
  return Rejected{feedback};
}

std::string DebugHarness::revert_to_snapshot() {
  auto snapshot = stores::read_store_json(store / "snapshot.json");
  if (!snapshot) return {};
  const Json* files = core::json::get(*snapshot, "files");
  if (!files || !files->is_array()) return {};
  // Whatever the revert overwrites may include the user's own uncommitted work: keep a copy.
  fs::path kept_dir = store / ("kept-" + compact_time() + "-" + stores::new_id());
  size_t kept = 0;
  for (const auto& f : *files) {
    auto rel = core::json::get_string(f, "path");
    auto content = core::json::get_string(f, "content");
    if (!rel || !content) continue;
    auto target = inside(workspace, *rel);
    if (!target) continue;
    auto current = read_file(*target);
    if (current && *current != *content) {
      fs::path copy = kept_dir / fs::path(*rel).lexically_normal();
      std::error_code ec;
      fs::create_directories(copy.parent_path(), ec);
      std::ofstream out(copy, std::ios::binary);
      out << *current;
      if (!out) return "The revert was skipped: the current files could not be kept aside first.";
      ++kept;
    }
  }
  for (const auto& f : *files) {
    auto rel = core::json::get_string(f, "path");
    auto content = core::json::get_string(f, "content");
    if (!rel || !content) continue;
    auto target = inside(workspace, *rel);
    if (!target) continue;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    out << *content;
  }
  if (kept == 0) return {};
  return "The " + std::to_string(kept) + " file(s) the revert changed were kept in " + kept_dir.string() + ".";
}

void DebugHarness::finish() {
  Json rec = Json::object();
  rec["id"] = run_id;
  rec["started"] = started;
  rec["goal"] = core::text::truncate(goal, 200);
  rec["attempts"] = attempts;
  rec["verified"] = verified;
  rec["issues_before"] = issues_before;
  rec["issues_after"] = 0;
  rec["regressions"] = 0;
  rec["verdict"] = nullptr;
  std::error_code ec;
  fs::create_directories(store, ec);
  std::ofstream out(store / "episodes.jsonl", std::ios::binary | std::ios::app);
  if (out) out << core::json::dump_compact(rec) << "\n";
}

std::string cap_tool_result(std::string_view tool_name, std::string_view text) {
  constexpr size_t kLimit = 24000;
  size_t count = core::text::char_count(text);
  if (count <= kLimit || tool_name == "read_file" || tool_name == "read_document") return std::string(text);
  return std::string(core::text::take_chars(text, kLimit)) + "\n\n[... output truncated by the context guard: " +
         std::to_string(count - kLimit) +
         " more chars omitted. Re-run the tool with narrower parameters, or read the relevant part (read_file "
         "offset/limit, browser(operation='snapshot'), fs(operation='search')) to see the rest ...]";
}

}  // namespace agent::harness
