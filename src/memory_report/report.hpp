// The change journal of long-term memory: each batch of changes (entries added, merged,
// skipped, reinforced, pruned) is one report, kept newest first in ai/memory_reports.json
// (at most 50) and announced as the global event "memory.changed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; }

namespace memory_report {

using core::json::Json;

inline constexpr size_t kJournalLimit = 50;

struct MemoryChangeItem {
  std::string kind;
  std::string preview;  // at most 120 characters

  // The kind unchanged and the first 120 characters of the text.
  static MemoryChangeItem of(std::string_view kind, std::string_view text);
  static core::Result<MemoryChangeItem> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const MemoryChangeItem&) const = default;
};

struct MemoryChangeReport {
  std::string at;
  std::optional<std::string> session_id;
  std::string source;
  std::vector<MemoryChangeItem> added;
  std::vector<MemoryChangeItem> merged;
  std::vector<MemoryChangeItem> skipped;
  uint64_t reinforced = 0;
  uint64_t pruned = 0;

  // Stamped now (UTC), with empty lists and zero counts.
  static MemoryChangeReport make(std::string source, std::optional<std::string> session_id);
  bool empty() const;
  // "2 new, 1 reinforced, 3 pruned"; "no changes" for an empty report.
  std::string summary() const;
  static core::Result<MemoryChangeReport> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const MemoryChangeReport&) const = default;
};

std::filesystem::path journal_path(const std::filesystem::path& data_dir);
// The journal's reports, newest first; empty when it is missing or does not read.
std::vector<MemoryChangeReport> load(const std::filesystem::path& data_dir);
// Puts a non-empty report first in the journal and announces it. Recordings of one
// process are serialised; a journal that does not read is kept aside before it is replaced.
void record(app_state::AppState& app, const MemoryChangeReport& report);

}  // namespace memory_report
