// The referee: records a workspace before an agent changes it (the baseline of the test and
// checker oracles, and a snapshot of every eligible file's text), lists what changed since,
// puts a snapshot back, and judges a fix against the baseline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "debug/records.hpp"
#include "debug/store.hpp"
#include "debug/toolchain.hpp"

namespace debug::referee {

using core::json::Json;

inline constexpr uint64_t kCaptureTestTimeoutSecs = 300;
inline constexpr size_t kMaxSnapshotFiles = 20000;
inline constexpr uint64_t kMaxSnapshotFileBytes = 2097152;
// The snapshot lives in memory whole: past this much stored text the walk stops as at the
// file limit.
inline constexpr uint64_t kMaxSnapshotTotalBytes = 256ull << 20;

struct TestOutcome {
  std::string id;
  bool passed = false;
  static core::Result<TestOutcome> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const TestOutcome&) const = default;
};

struct Baseline {
  std::string captured_at;
  IssueReport issues;
  std::vector<TestOutcome> test_outcomes;
  std::optional<int32_t> exit_code;
  uint64_t diag_errors = 0;
  std::vector<std::string> diag_signatures;
  static core::Result<Baseline> from_json(const Json& v);
  Json to_json() const;
};

struct FileSnapshot {
  std::string path;
  std::string content;
  static core::Result<FileSnapshot> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const FileSnapshot&) const = default;
};

struct WorkspaceSnapshot {
  std::string captured_at;
  std::vector<FileSnapshot> files;
  bool truncated = false;
  static core::Result<WorkspaceSnapshot> from_json(const Json& v);
  Json to_json() const;
};

std::string hash_bytes(std::string_view bytes);
bool is_excluded(std::string_view rel);

// Limits are parameters so tests can reach them without gigabytes of files.
struct SnapshotLimits {
  size_t max_files = kMaxSnapshotFiles;
  uint64_t max_file_bytes = kMaxSnapshotFileBytes;
  uint64_t max_total_bytes = kMaxSnapshotTotalBytes;
};
WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& root, const SnapshotLimits& limits = {});
std::vector<std::string> changed_files(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

struct RestoreOutcome {
  size_t written = 0;
  size_t kept = 0;                  // files copied aside before they were overwritten
  std::filesystem::path kept_dir;   // where they are (meaningful when kept > 0)
};
// Writes the stored files back under `root`. Every existing file whose text would change is
// first copied into a fresh "kept-<time>-<id>" folder of `store` (0700, files 0600); when
// that fails nothing is written. A symbolic link at a file's own name is replaced by the
// file, never followed; a link on the way to it stops the restore. Paths that are absolute
// or climb out with ".." are passed over. Nothing is deleted.
core::Result<RestoreOutcome> restore_snapshot(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot,
                                              const store::DebugStore& store);

// The test and checker runs of a capture or a verification (a seam for tests).
struct OracleRun {
  TestRunResult tests;
  std::vector<Diagnostic> diagnostics;
};
OracleRun run_oracles(const toolchain::Toolchain& tc, const std::filesystem::path& root, std::stop_token stop = {});

Baseline capture_baseline(const store::DebugStore& store, const toolchain::Toolchain& tc,
                          const std::filesystem::path& root, std::stop_token stop = {});

struct VerifyVerdict {
  std::vector<Issue> fixed;
  std::vector<Issue> regressed;
  std::vector<Issue> new_failures;
  std::vector<std::string> changed_files;
  std::vector<std::string> audit_flags;
  bool passed = false;
  std::string summary() const;
};

inline constexpr const char* kNoBaselineFlag =
    "no baseline yet — baseline captured, make edits then run verify_fix again";

std::vector<std::string> audit_changed_files(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot,
                                             const std::vector<std::string>& changed);
VerifyVerdict verify_fix(const store::DebugStore& store, const toolchain::Toolchain& tc,
                         const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace debug::referee
