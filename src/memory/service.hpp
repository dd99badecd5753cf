// The memory of one scope: an ordered list of memory folders, the first of which receives
// new entries; an id found in an earlier folder hides the same id in later ones. A service
// is a cheap value: every operation reads the folders afresh. Each read-change-write of an
// entry holds the in-process lock of the folder it writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "memory/entry.hpp"
#include "memory/rank.hpp"

namespace memory {

class MemoryService {
 public:
  using Path = std::filesystem::path;

  // The company's memory folder alone.
  static MemoryService open_for(const Path& data_dir, std::string_view company_id);
  // The workspace's own folder, then the folder of the company of `folder`; without a
  // folder, the default company's.
  static MemoryService for_workspace(const Path& data_dir, const std::optional<Path>& folder);
  // The channel's folder, then the folder of the channel's company.
  static MemoryService for_channel(const Path& data_dir, std::string_view channel_id);
  // The given folders in order (at least one).
  static MemoryService from_roots(std::vector<Path> roots);

  const std::vector<Path>& roots() const { return roots_; }
  const Path& primary() const { return roots_.front(); }
  // Wall time in milliseconds since the Unix epoch (negative before it); the system clock
  // unless set.
  using WallClock = std::function<int64_t()>;
  void set_wall_clock(WallClock clock) { wall_ = std::move(clock); }

  std::vector<std::pair<Path, MemoryEntry>> load_all() const;
  std::vector<MemoryEntry> list() const;
  // Every entry with the folder it was read from, newest `updated` first (stable).
  std::vector<std::pair<Path, MemoryEntry>> list_with_scope() const;
  // Removes the id's file from every folder of the service; whether any was removed.
  bool remove_everywhere(std::string_view id) const;
  std::optional<std::pair<Path, MemoryEntry>> find(std::string_view id) const;
  // The entry, with its recall recorded (recalls + 1, salience + 0.2 up to 5, updated now).
  std::optional<MemoryEntry> get(std::string_view id) const;
  std::vector<std::pair<MemoryEntry, float>> search(std::string_view query, size_t limit) const;
  std::string stats() const;
  size_t count_by_tag(std::string_view tag) const;
  std::optional<std::pair<Path, MemoryEntry>> near_duplicate(std::string_view text) const;
  std::vector<std::pair<MemoryEntry, float>> merge_candidates(std::string_view text, size_t limit,
                                                              float min_score) const;
  // A new entry in the primary folder, or, with `dedupe` and a near-duplicate stored, that
  // entry reinforced (the flag is then true).
  core::Result<std::pair<MemoryEntry, bool>> add_ext(std::string_view kind, const std::vector<std::string>& tags,
                                                     std::string_view body, float salience, bool dedupe) const;
  std::optional<MemoryEntry> update(std::string_view id, const std::optional<std::string>& body,
                                    const std::optional<std::vector<std::string>>& tags,
                                    const std::optional<std::string>& kind) const;
  bool forget(std::string_view id) const;
  size_t forget_by_tags(const std::vector<std::string>& tags) const;
  // Deletes never-recalled entries of salience below 0.5 untouched for 31 days or more.
  size_t hygiene_prune() const;
  // Deletes entries older than `days`, least salient first, while more than `keep` remain.
  size_t clean_expired(uint64_t days, size_t keep) const;

 private:
  explicit MemoryService(std::vector<Path> roots) : roots_(std::move(roots)) {}
  int64_t now_ms() const;
  // Whole seconds since the Unix epoch; 0 before it.
  uint64_t now() const;
  // Deletes an entry's file under its folder's lock.
  bool remove_locked(const Path& root, std::string_view id) const;

  std::vector<Path> roots_;
  Bm25Retriever retriever_{};
  WallClock wall_;
};

// The in-process lock of one memory folder.
std::mutex& folder_lock(const std::filesystem::path& folder);

}  // namespace memory
