// Blob ids of work-tree files remembered by their stat data, so that a file unchanged since
// it was last hashed is not read again. Two sources: our own record under the git folder
// ("agent/stat-cache") and, read-only, git's index, whose entries git itself trusts by the
// same data. An entry is used only when size, times, inode and mode all match.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_core/repo.hpp"

namespace agent_core::stat_cache {

class StatCache {
 public:
  explicit StatCache(const repo::AgentRepo& r);
  ~StatCache();
  StatCache(const StatCache&) = delete;
  StatCache& operator=(const StatCache&) = delete;

  // The blob id of the regular file at `rel` when its stat data matches a remembered entry.
  std::optional<git_oid> lookup(const std::string& rel, const struct stat& st);
  // Remembers a freshly hashed file. Files changed too recently to be told apart from a
  // later change in the same clock tick are not remembered.
  void record(const std::string& rel, const struct stat& st, const git_oid& id);
  // Writes the record back when it changed; `prune` drops entries not looked up since the
  // cache was opened (after a walk of the whole work tree).
  void save(bool prune);

 private:
  struct Entry {
    git_oid id;
    uint64_t size, ino;
    int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    uint32_t mode;
    bool seen = false;
  };
  static bool matches(const Entry& e, const struct stat& st);
  void load_index();

  const repo::AgentRepo& repo_;
  std::filesystem::path file_;
  std::unordered_map<std::string, Entry> own_;
  bool dirty_ = false;
  bool index_loaded_ = false;
  std::shared_ptr<git_index> index_;
  std::shared_ptr<git_odb> odb_;
  int64_t index_mtime_s_ = 0, index_mtime_ns_ = 0;
  int64_t started_s_ = 0, started_ns_ = 0;
};

}  // namespace agent_core::stat_cache
