// The debug-mode harness: before a debug run's final answer is accepted, the debug engine
// verifies the fix against the baseline taken at the start of the run. A failed check sends
// the model back to work (after reverting the workspace to the pre-fix snapshot, with the
// files it overwrites kept aside first); the third failure or any pass lets the answer
// through. Also the size guard every run applies to tool results.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace agent::harness {

// What the harness needs of the closed-loop debug engine. The engine provides the real
// implementation; without one no debug harness is created and debug runs are not verified.
class DebugBackend {
 public:
  struct Verdict {
    bool passed = false;
    bool files_changed = false;
    std::string summary;  // the verdict's summary text
  };
  virtual ~DebugBackend() = default;
  // The workspace's debug store folder (nothing is created).
  virtual std::filesystem::path store_dir(const std::filesystem::path& workspace) = 0;
  // An opaque description of the workspace's toolchain, or nothing when none is recognised.
  virtual std::optional<core::json::Json> detect_toolchain(const std::filesystem::path& workspace) = 0;
  // Runs the tests and diagnostics and compares them with the stored baseline (blocking);
  // `stop` ends the running command early.
  virtual Verdict verify_fix(const std::filesystem::path& store, const core::json::Json& toolchain,
                             const std::filesystem::path& workspace, std::stop_token stop) = 0;
  struct Revert {
    bool restored = false;     // snapshot.json was read and written back
    size_t written = 0;
    size_t kept = 0;           // overwritten files kept aside first
    std::filesystem::path kept_dir;
    std::string error;         // the restore's failure text, when it failed
  };
  // Writes snapshot.json back over the workspace, keeping each file it would change first.
  virtual Revert revert(const std::filesystem::path& store, const std::filesystem::path& workspace) = 0;
};

// Installed by the debug engine at start-up.
void set_debug_backend(std::shared_ptr<DebugBackend> backend);
std::shared_ptr<DebugBackend> debug_backend();

struct Accepted {
  std::string text;
};
struct Rejected {
  std::string feedback;
};
using Outcome = std::variant<Accepted, Rejected>;

class DebugHarness {
 public:
  // Nothing when there is no debug engine or it recognises no toolchain in the folder.
  static std::optional<DebugHarness> create(const std::filesystem::path& workspace, std::string goal);

  Outcome check_final(const std::string& answer);
  // Appends this episode to episodes.jsonl in the store folder; failures are ignored.
  void finish();

  std::filesystem::path store;
  std::filesystem::path workspace;
  std::string goal;
  std::string run_id;
  std::string started;
  core::json::Json toolchain;
  std::shared_ptr<std::atomic<bool>> interrupt;  // the run's abort flag, when it has one
  size_t attempts = 0;
  size_t max_attempts = 3;
  size_t issues_before = 0;
  bool verified = false;

 private:
  std::shared_ptr<DebugBackend> backend_;
  // Restores the workspace from snapshot.json through the engine, which keeps every file it
  // would change in a "kept-<time>-<id>" folder of the store first. Returns a sentence for
  // the model (empty when nothing was kept).
  std::string revert_to_snapshot();
};

// The text sent to the model for a tool result: at most 24,000 characters (read_file and
// read_document results are exempt), with a note saying how much was left out.
std::string cap_tool_result(std::string_view tool_name, std::string_view text);

}  // namespace agent::harness
