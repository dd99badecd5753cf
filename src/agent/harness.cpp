/*
 * Gates a debug run's final answer on a verifier, and separately caps long tool results. The
 * verifying backend sits in one process-wide slot behind a mutex, and a harness takes its own
 * reference to it at creation. A final answer then goes through the check, which either accepts it
 * and logs the episode, or rejects it with feedback after reverting changed files. The attempt
 * count carried between checks decides when a failing answer is let through.
 */
#include "agent/harness.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/unicode.hpp"
#include "debug/abort_watch.hpp"
#include "debug/store.hpp"
#include "stores/json_files.hpp"

namespace agent::harness {
namespace fs = std::filesystem;
using core::json::Json;
namespace {

std::mutex g_backend_mu;
// Callers hold g_backend_mu for as long as they use the returned reference.
std::shared_ptr<DebugBackend>& backend_slot() {
  static std::shared_ptr<DebugBackend> b;
  return b;
}

}  // namespace

void set_debug_backend(std::shared_ptr<DebugBackend> backend) {
  std::lock_guard g(g_backend_mu);
  backend_slot() = std::move(backend);
}

// Returns a copy of the pointer, so a backend replaced later stays alive for whoever already took
// it.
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

// With max_attempts at 3, the first and second failures return Rejected; the third brings attempts
// to 3 and returns Accepted with the exhausted note. A pass is accepted on any attempt.
Outcome DebugHarness::check_final(const std::string& answer) {
  DebugBackend::Verdict verdict;
  try {
    debug::AbortWatch watch(interrupt);
    verdict = backend_->verify_fix(store, toolchain, workspace, watch.token());
  } catch (...) {
    // A throwing verifier counts as a failed attempt; files_changed is false here, so no revert
    // follows.
    verdict = {false, false,
               "VERIFY: FAIL — 0 fixed, 0 regressed, 0 new failures\nchanged files: none\naudit flags: verifier crashed"};
  }
  ++attempts;
  if (verdict.passed) {
    // Set before finish(), which copies the flag into the episode record.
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
  DebugBackend::Revert r;
  try {
    r = backend_->revert(store, workspace);
  } catch (...) {
    return {};
  }
  // An error outranks the count: the model is told the revert stopped even when some files were
  // already kept.
  if (!r.error.empty()) return "The revert stopped: " + r.error;
  if (r.kept == 0) return {};
  return "The " + std::to_string(r.kept) + " file(s) the revert changed were kept in " + r.kept_dir.string() + ".";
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
  // Through the store's append: the folder 0700 and the log 0600, as every debug file.
  debug::store::DebugStore debug_store{store};
  (void)debug_store.append_jsonl(debug_store.file("episodes.jsonl"), rec);
}

std::string cap_tool_result(std::string_view tool_name, std::string_view text) {
  constexpr size_t kLimit = 24000;
  size_t count = core::text::char_count(text);
  // Measured in characters, not bytes: a 24,500-character result keeps 24,000 and reports 500
  // omitted. The note is added on top, so the returned text is longer than the limit.
  if (count <= kLimit || tool_name == "read_file" || tool_name == "read_document") return std::string(text);
  return std::string(core::text::take_chars(text, kLimit)) + "\n\n[... output truncated by the context guard: " +
         std::to_string(count - kLimit) +
         " more chars omitted. Re-run the tool with narrower parameters, or read the relevant part (read_file "
         "offset/limit, browser(operation='snapshot'), fs(operation='search')) to see the rest ...]";
}

}  // namespace agent::harness
