#include "tools/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/random.hpp"
#include "core/tempfile.hpp"

namespace tools::file_io {
namespace {

constexpr size_t kChunk = 64 * 1024;

core::Error sys_error(int err) { return core::fail(describe_errno(err)); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

thread_local bool t_no_links = false;

// The file a write to `path` lands in: symbolic links followed (a dangling link names the
// file it would create). Under a NoLinksScope the path is final as it stands.
fs::path final_target(fs::path p) {
  if (t_no_links) return p;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// Each component opened on its own with O_NOFOLLOW, for kernels without openat2.
int open_walking(const fs::path& path, int flags, unsigned mode) {
  int dir = ::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<std::string> parts;
  for (const auto& c : path.relative_path()) parts.push_back(c.string());
  if (parts.empty()) {
    ::close(dir);
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      errno = err == ENOTDIR ? ELOOP : err;  // a link to a folder reads as "not a folder"
      return -1;
    }
    dir = next;
  }
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

// The folder an entry lies in, opened for the *at calls, and the entry's name.
struct Entry {
  int dir = -1;
  std::string name;
  ~Entry() {
    if (dir >= 0) ::close(dir);
  }
};

core::Status open_entry(const fs::path& path, Entry& e) {
  fs::path parent = path.parent_path();
  e.name = path.filename().string();
  if (e.name.empty() || e.name == "." || e.name == "..") return core::fail(describe_errno(EINVAL));
  e.dir = open_path(parent.empty() ? fs::path(".") : parent, O_RDONLY | O_DIRECTORY);
  if (e.dir < 0) return core::fail(describe_errno(errno));
  return {};
}

// A new empty hidden sibling of the entry, created exclusively with mode 0666 (less umask).
core::Result<std::pair<std::string, int>> create_sibling(const Entry& target) {
  std::string name = target.name;
  if (name.size() > 200) name.resize(200);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = "." + name + ".tv-" + core::random_hex(6) + ".tmp";
    int fd = ::openat(target.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(tmp, fd);
    if (errno != EEXIST) return sys_error(errno);
  }
  return core::fail("could not create a temporary file beside " + target.name);
}

// Syncs and renames the finished temporary file over the entry; removes it on failure.
core::Status finish_sibling(const Entry& target, const std::string& tmp, int fd) {
  int err = 0;
  if (::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(target.dir, tmp.c_str(), target.dir, target.name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(target.dir, tmp.c_str(), 0);
    return sys_error(err);
  }
  // Make the rename itself durable; a failure here does not undo the write.
  ::fsync(target.dir);
  return {};
}

void abandon_sibling(const Entry& target, const std::string& tmp, int fd) {
  ::close(fd);
  ::unlinkat(target.dir, tmp.c_str(), 0);
}

// Opens a regular file for reading. Devices, pipes and sockets are refused: reading one can
// block for ever or never end (a pipe without a writer, /dev/zero).
core::Result<int> open_regular(const fs::path& path, struct stat* st_out = nullptr) {
  int fd = open_path(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return sys_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? sys_error(EISDIR) : core::fail(std::string(kNotRegularText));
  }
  // O_NONBLOCK has no effect on regular files, so it can stay set.
  if (st_out) *st_out = st;
  return fd;
}

}  // namespace

std::string describe_errno(int err) { return std::strerror(err); }

NoLinksScope::NoLinksScope(bool on) : previous_(t_no_links) { t_no_links = previous_ || on; }
NoLinksScope::~NoLinksScope() { t_no_links = previous_; }

bool following_no_links() { return t_no_links; }

int open_path(const fs::path& path, int flags, unsigned mode) {
  if (!t_no_links) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  static std::atomic<bool> has_openat2{true};
  if (has_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    has_openat2.store(false, std::memory_order_relaxed);
  }
  return open_walking(path, flags, mode);
}

core::Status rename_entry(const fs::path& from, const fs::path& to) {
  Entry a, b;
  TV_CHECK(open_entry(from, a));
  TV_CHECK(open_entry(to, b));
  if (::renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) != 0) return sys_error(errno);
  return {};
}

core::Status unlink_entry(const fs::path& path) {
  Entry e;
  TV_CHECK(open_entry(path, e));
  if (::unlinkat(e.dir, e.name.c_str(), 0) != 0) return sys_error(errno);
  return {};
}

core::Result<std::string> read_bounded(const fs::path& path, uint64_t max_bytes) {
  struct stat st {};
  auto opened = open_regular(path, &st);
  if (!opened) return std::move(opened).error();
  Fd f(*opened);
  std::string out;
  if (static_cast<uint64_t>(st.st_size) <= max_bytes) out.reserve(static_cast<size_t>(st.st_size));
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return core::fail("the file is larger than " + std::to_string(max_bytes) + " bytes", kTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void Utf8Check::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (!ok_) return;
    // Runs of ASCII, the common case, are skipped eight bytes at a time.
    if (need_ == 0) {
      while (i + 8 <= bytes.size()) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == bytes.size()) return;
    }
    unsigned char b = static_cast<unsigned char>(bytes[i++]);
    if (need_ == 0) {
      if (b < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;
        if (b == 0xED) hi_ = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;
      } else {
        ok_ = false;
      }
    } else if (b >= lo_ && b <= hi_) {
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
    } else {
      ok_ = false;
    }
  }
}

LineReader::LineReader(int fd, size_t keep_bytes) : fd_(fd), keep_(keep_bytes), buf_(kChunk, '\0') {}

LineReader::LineReader(LineReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      keep_(o.keep_),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      len_(o.len_),
      eof_(o.eof_),
      ended_nl_(o.ended_nl_) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<LineReader> LineReader::open(const fs::path& path, size_t keep_bytes) {
  auto fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  return LineReader(*fd, keep_bytes);
}

core::Result<bool> LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  bool cut = false;
  bool cut_inside_char = false;  // the first byte left out continues a character
  ended_nl_ = false;
  Utf8Check check;
  while (true) {
    if (pos_ == len_) {
      if (eof_) break;
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys_error(errno);
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t piece = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    std::string_view bytes(start, piece);
    check.feed(bytes);
    if (!check.ok()) return core::fail(std::string(kNotUtf8Text), kNotUtf8);
    size_t room = keep_ - std::min(keep_, line.size());
    if (!cut && bytes.size() > room) {
      cut = true;
      cut_inside_char = (static_cast<unsigned char>(bytes[room]) & 0xC0) == 0x80;
    }
    line.append(bytes.substr(0, room));
    pos_ += piece;
    if (nl) {
      ++pos_;
      ended_nl_ = true;
      break;
    }
  }
  if (!any) return false;
  if (!check.finish()) return core::fail(std::string(kNotUtf8Text), kNotUtf8);
  if (cut_inside_char) {
    // Drop the kept part of the character that the cut went through.
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty()) line.pop_back();
  }
  return true;
}

core::Status for_each_line_block(const fs::path& path, size_t block_bytes, size_t line_keep_bytes,
                                 const std::function<void(std::string& block)>& sink) {
  auto reader = LineReader::open(path, line_keep_bytes);
  if (!reader) return std::move(reader).error();
  std::string block, line;
  while (true) {
    auto more = reader->next(line);
    if (!more) return std::move(more).error();
    if (!*more) break;
    block += line;
    // A last line without a line feed stays without one, so a '\r' at its end is kept.
    if (reader->ended_with_newline()) block += '\n';
    if (block.size() >= block_bytes) {
      sink(block);
      block.clear();
    }
  }
  if (!block.empty()) sink(block);
  return {};
}

core::Status replace_file(const fs::path& path, std::string_view data) {
  Entry target;
  TV_CHECK(open_entry(final_target(path), target));
  struct stat st {};
  bool existed = ::fstatat(target.dir, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(st.st_mode)) return sys_error(ELOOP);  // appeared under a NoLinksScope
  if (existed && S_ISDIR(st.st_mode)) return sys_error(EISDIR);
  if (existed && !S_ISREG(st.st_mode)) {
    // A device or a pipe is written to, never replaced: renaming over /dev/null would put
    // a plain file in its place.
    Fd out(::openat(target.dir, target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (out.fd < 0) return sys_error(errno);
    return core::write_fd_all(out.fd, data);
  }
  auto sib = create_sibling(target);
  if (!sib) return std::move(sib).error();
  auto [tmp, fd] = *sib;
  if (existed) {
    // Keep what the old file had: its permission bits and, where we may, its owner.
    ::fchmod(fd, st.st_mode & 07777);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give away: keep ours */ }
      ::fchmod(fd, st.st_mode & 07777);
    }
  }
  if (auto w = core::write_fd_all(fd, data); !w) {
    abandon_sibling(target, tmp, fd);
    return w;
  }
  return finish_sibling(target, tmp, fd);
}

core::Result<uint64_t> copy_file_atomic(const fs::path& source, const fs::path& target_path) {
  struct stat st {};
  auto opened = open_regular(source, &st);
  if (!opened) return std::move(opened).error();
  Fd in(*opened);
  Entry target;
  TV_CHECK(open_entry(final_target(target_path), target));
  struct stat tst {};
  if (::fstatat(target.dir, target.name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(tst.st_mode)) return sys_error(ELOOP);  // appeared under a NoLinksScope
    if (S_ISDIR(tst.st_mode)) return sys_error(EISDIR);
  }
  auto sib = create_sibling(target);
  if (!sib) return std::move(sib).error();
  auto [tmp, fd] = *sib;
  ::fchmod(fd, st.st_mode & 07777);
  uint64_t total = 0;
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      abandon_sibling(target, tmp, fd);
      return sys_error(err);
    }
    if (n == 0) break;
    if (auto w = core::write_fd_all(fd, std::string_view(buf, static_cast<size_t>(n))); !w) {
      abandon_sibling(target, tmp, fd);
      return std::move(w).error();
    }
    total += static_cast<uint64_t>(n);
  }
  if (auto done = finish_sibling(target, tmp, fd); !done) return std::move(done).error();
  return total;
}

}  // namespace tools::file_io
