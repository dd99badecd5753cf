// Watched files and folders: the record of one (`FsInputEntry`) with its ignore patterns,
// the change the watch loop finds (`FsEvent`), the store of all of them in
// <data>/data/fs_inputs.json (`FsInputStore`), and the built-in "files" channel that shows
// them among the channels. The application state holds the one store behind its mutex
// (`fs_inputs::of`); callers hold that mutex around every store call and save nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "connectors/types.hpp"

namespace app_state { class Services; }

namespace fs_inputs {

using core::json::Json;

struct IgnoredFile {
  std::string pattern;  // required
  std::string at;

  static core::Result<IgnoredFile> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const IgnoredFile&) const = default;
};

struct FsInputEntry {
  std::string id;  // required
  std::string kind;  // exactly "file" names one file; anything else a folder
  std::string title;
  std::string workspace;
  std::string path;
  uint64_t interval_secs = 30;
  bool track_new = true;
  bool track_modified = true;
  bool track_deleted = false;
  std::vector<IgnoredFile> ignore;
  bool enabled = true;
  std::string last_event_at;
  std::string last_event_kind;
  std::string last_event_path;
  std::string created_at;
  std::string updated_at;

  static core::Result<FsInputEntry> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const FsInputEntry&) const = default;

  // Whether a pattern of the ignore list matches the whole name ("*" any run, "?" one
  // character, every other character itself; by Unicode characters, case-sensitive).
  bool is_ignored(std::string_view name) const;
};

// One change the watch loop found; never stored.
struct FsEvent {
  std::string entry_id;
  std::string entry_title;
  std::string kind;  // "new", "modified" or "deleted"
  std::string path;  // the file's bare name
  bool operator==(const FsEvent&) const = default;
};

// Whether `pattern` matches the whole of `name` under the ignore rule above.
bool pattern_matches(std::string_view pattern, std::string_view name);

enum class IgnoreOutcome { NoRecord, AlreadyListed, Added };

class FsInputStore {
 public:
  // The store over <data_dir>/data/fs_inputs.json. A missing file gives no records; a file
  // that cannot be read as the list gives none either, and is kept aside as
  // ".corrupt-<time>" by the next save rather than overwritten.
  static FsInputStore load(const std::filesystem::path& data_dir);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<FsInputEntry>& entries() const { return entries_; }

  void save() const;
  // Inserts, or replaces the first record with that id in place (keeping its created_at,
  // its ignore list when the new one is empty, its last-event fields when the new
  // last_event_at is empty).
  void put(FsInputEntry entry);
  bool remove(const std::string& id);
  IgnoreOutcome ignore_file(const std::string& id, const std::string& pattern);
  bool unignore_file(const std::string& id, const std::string& pattern);
  std::optional<size_t> clear_ignores(const std::string& id);
  // The last-event fields of the named records (the last event per record wins); one save
  // when anything changed.
  void record_events(const std::vector<FsEvent>& events);

 private:
  FsInputEntry* first(const std::string& id);

  std::filesystem::path path_;
  std::vector<FsInputEntry> entries_;
};

// The store as the application state holds it: the records and their one lock.
struct SharedStore {
  std::mutex mu;
  FsInputStore store;
};

// The registry name of the shared store (a SharedStore).
inline constexpr std::string_view kServiceName = "fs_inputs";
std::shared_ptr<SharedStore> of(const app_state::Services& services);

// The built-in "files" channel: one input per record, in the given order.
connectors::types::Channel builtin_channel(const std::vector<FsInputEntry>& entries);

}  // namespace fs_inputs
