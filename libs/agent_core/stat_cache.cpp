/*
 * Answers "which blob is this file?" from stat data instead of reading the file. The constructor
 * loads the saved record, lookup tries that record and then git's index, record adds a fresh hash,
 * and save writes the result back. The time taken at construction is the yardstick for record, so
 * a cache must be opened before the files it is to remember are read. The object keeps a reference
 * to the repository, which must outlive it.
 */
#include "agent_core/stat_cache.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent_core/fsutil.hpp"

namespace agent_core::stat_cache {

namespace fs = std::filesystem;

namespace {

// Two times as (seconds, nanoseconds); true when a is earlier than b.
bool earlier(int64_t as, int64_t ans, int64_t bs, int64_t bns) { return as < bs || (as == bs && ans < bns); }

}  // namespace

StatCache::StatCache(const repo::AgentRepo& r) : repo_(r), file_(r.git_dir() / "agent" / "stat-cache") {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Taken before any file is hashed, so record can tell files that were already settled by then
  // from those still changing.
  started_s_ = now.tv_sec;
  started_ns_ = now.tv_nsec;
  auto text = fsutil::read_file(file_);
  // A record that is missing or cannot be read just means an empty cache.
  if (!text) return;
  // Records: "<id> <mode> <size> <ino> <mtime s> <ns> <ctime s> <ns> <path>\0".
  const char* p = text->data();
  const char* end = p + text->size();
  while (p < end) {
    const char* stop = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    // A last record without its terminator is incomplete and is dropped.
    if (!stop) break;
    std::string rec(p, stop);
    p = stop + 1;
    if (rec.size() < GIT_OID_HEXSZ + 2) continue;
    Entry e{};
    if (git_oid_fromstrn(&e.id, rec.data(), GIT_OID_HEXSZ) != 0) continue;
    char* cur = rec.data() + GIT_OID_HEXSZ;
    // Reads one number and steps over the single space that must follow it. With base 8, "100644 5
    // " gives 0100644 and leaves `cur` on the 5. The first call starts on the space after the id,
    // which strtoll skips.
    auto next = [&](int base) {
      char* after = nullptr;
      long long v = std::strtoll(cur, &after, base);
      bool ok = after != cur && *after == ' ';
      cur = ok ? after + 1 : after;
      return std::make_pair(v, ok);
    };
    bool ok = true;
    auto take = [&](auto& field, int base) {
      auto [v, good] = next(base);
      ok = ok && good;
      field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    };
    // Order and bases must match the format string in save.
    take(e.mode, 8);
    take(e.size, 10);
    take(e.ino, 10);
    take(e.mtime_s, 10);
    take(e.mtime_ns, 10);
    take(e.ctime_s, 10);
    take(e.ctime_ns, 10);
    // Only the faulty record is lost. The path is everything after the last number's space, so
    // spaces within it survive.
    if (!ok || *cur == '\0') continue;
    own_.emplace(std::string(cur), e);
  }
}

// Does not save: whatever was recorded is lost unless save was called.
StatCache::~StatCache() = default;

// The change time is compared as well because a program can set a file's modification time back,
// but not its change time.
bool StatCache::matches(const Entry& e, const struct stat& st) {
  return e.size == static_cast<uint64_t>(st.st_size) && e.ino == static_cast<uint64_t>(st.st_ino) &&
         e.mode == static_cast<uint32_t>(st.st_mode) && e.mtime_s == st.st_mtim.tv_sec &&
         e.mtime_ns == st.st_mtim.tv_nsec && e.ctime_s == st.st_ctim.tv_sec && e.ctime_ns == st.st_ctim.tv_nsec;
}

void StatCache::load_index() {
  // Set before anything can fail, so a failed load is not tried again for each lookup.
  index_loaded_ = true;
  git_index* idx = nullptr;
  if (git_repository_index(&idx, repo_.raw()) != 0) return;
  index_.reset(idx, git_index_free);
  const char* path = git_index_path(idx);
  struct stat st;
  if (!path || ::stat(path, &st) != 0) {
    index_.reset();  // no index file: nothing git vouches for
    return;
  }
  index_mtime_s_ = st.st_mtim.tv_sec;
  index_mtime_ns_ = st.st_mtim.tv_nsec;
}

std::optional<git_oid> StatCache::lookup(const std::string& rel, const struct stat& st) {
  if (auto it = own_.find(rel); it != own_.end()) {
    // Marked even when the stat data no longer match, because the path still exists; prune is
    // meant for paths nobody asked about.
    it->second.seen = true;
    // A blob we recorded may since have been pruned as unreachable: then it is hashed again.
    if (matches(it->second, st)) {
      if (!odb_) {
        git_odb* odb = nullptr;
        if (git_repository_odb(&odb, repo_.raw()) == 0) odb_.reset(odb, git_odb_free);
      }
      if (odb_ && git_odb_exists(odb_.get(), &it->second.id) == 1) return it->second.id;
    }
  }
  if (!index_loaded_) load_index();
  if (!index_) return std::nullopt;
  const git_index_entry* e = git_index_get_bypath(index_.get(), rel.c_str(), 0);
  // An intent-to-add entry has no staged content yet, and a skip-worktree entry does not speak for
  // the file on disk.
  if (!e || (e->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE))) return std::nullopt;
  // git's own test: the stat data agree, and the entry is older than the index file (an
  // entry as new as the index may have changed again in the same tick).
  bool exec_disk = (st.st_mode & S_IXUSR) != 0;
  bool exec_index = e->mode == GIT_FILEMODE_BLOB_EXECUTABLE;
  if (!S_ISREG(st.st_mode) || (e->mode != GIT_FILEMODE_BLOB && !exec_index) || exec_disk != exec_index) return std::nullopt;
  // The index keeps the low 32 bits of these values, so the disk's are cut the same way: a size of
  // 4294967301 is compared as 5.
  if (e->file_size != static_cast<uint32_t>(st.st_size) || e->ino != static_cast<uint32_t>(st.st_ino)) return std::nullopt;
  if (e->mtime.seconds != static_cast<int32_t>(st.st_mtim.tv_sec) ||
      e->mtime.nanoseconds != static_cast<uint32_t>(st.st_mtim.tv_nsec))
    return std::nullopt;
  if (e->ctime.seconds != static_cast<int32_t>(st.st_ctim.tv_sec) ||
      e->ctime.nanoseconds != static_cast<uint32_t>(st.st_ctim.tv_nsec))
    return std::nullopt;
  if (!earlier(e->mtime.seconds, e->mtime.nanoseconds, index_mtime_s_, index_mtime_ns_)) return std::nullopt;
  return e->id;
}

void StatCache::record(const std::string& rel, const struct stat& st, const git_oid& id) {
  // A file system that keeps whole seconds only needs a wider margin.
  const int64_t margin_ns = st.st_mtim.tv_nsec == 0 ? 2'000'000'000 : 100'000'000;
  // Start time minus margin, borrowing a second when the nanoseconds go negative. Started at 50 s
  // 30'000'000 ns with the 100 ms margin, the limit is 49 s 930'000'000 ns: a file changed at
  // 49.90 s is remembered, one at 49.95 s is not.
  int64_t limit_s = started_s_ - margin_ns / 1'000'000'000;
  int64_t limit_ns = started_ns_ - margin_ns % 1'000'000'000;
  if (limit_ns < 0) {
    limit_ns += 1'000'000'000;
    --limit_s;
  }
  if (!earlier(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, limit_s, limit_ns)) return;
  Entry e{id,
          static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_ino),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec,
          static_cast<uint32_t>(st.st_mode),
          true};
  // Replaces a stale entry for the path; `seen` is true in the new one, so a pruning save keeps
  // it.
  own_.insert_or_assign(rel, e);
  dirty_ = true;
}

void StatCache::save(bool prune) {
  if (prune) {
    for (auto it = own_.begin(); it != own_.end();) {
      if (it->second.seen) {
        ++it;
      } else {
        it = own_.erase(it);
        dirty_ = true;
      }
    }
  }
  if (!dirty_) return;
  std::string out;
  out.reserve(own_.size() * 96);
  char buf[160];
  for (const auto& [rel, e] : own_) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &e.id);
    // The constructor parses exactly this layout, mode in octal. The path is added separately, so
    // its length is not bound by `buf`.
    int n = std::snprintf(buf, sizeof buf, "%s %o %llu %llu %lld %lld %lld %lld ", hex, e.mode,
                          static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.ino),
                          static_cast<long long>(e.mtime_s), static_cast<long long>(e.mtime_ns),
                          static_cast<long long>(e.ctime_s), static_cast<long long>(e.ctime_ns));
    out.append(buf, static_cast<size_t>(n));
    out += rel;
    out.push_back('\0');
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // Written beside the record and renamed over it, so a reader finds a whole old or new file.
  // Process id and object address keep concurrent writers apart.
  fs::path tmp = file_;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  // The cache only saves time, so failure is not reported; `dirty_` stays set and a later save
  // tries again.
  if (!fsutil::write_file(tmp, out).ok()) return;
  fs::rename(tmp, file_, ec);
  if (ec) fs::remove(tmp, ec);
  dirty_ = false;
}

}  // namespace agent_core::stat_cache
