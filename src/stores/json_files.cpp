/*
 * Reads store files whole, classifies them, and writes them through a temporary sibling. Reader
 * and writer are tied by one process-wide set of damaged paths, guarded by a mutex: a failed read
 * adds the path, and the next write moves the bad file aside before its rename and then takes the
 * path out. A write touches the target only after the temporary file is fully written and closed,
 * so an earlier failure leaves the old content in place.
 */
#include "stores/json_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <climits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/random.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace stores {
namespace fs = std::filesystem;
namespace {

std::mutex g_damaged_mu;
std::set<std::string>& damaged_paths() {
  static std::set<std::string> paths;
  return paths;
}

// Absolute and normalised as text only, so "data/../data/a.json" and "data/a.json" share one mark;
// symbolic links are not resolved.
std::string key_of(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

// "20261217T193000.123Z": sortable and free of characters that trouble file names.
std::string compact_stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// Moves a damaged store file aside before it is overwritten. False when it could not be
// moved (the caller then keeps the damaged file rather than lose it).
bool set_damaged_aside(const fs::path& path) {
  std::string key = key_of(path);
  {
    // Held for the lookup only; this block must end before the same non-recursive mutex is locked
    // again below.
    std::lock_guard g(g_damaged_mu);
    if (!damaged_paths().count(key)) return true;
  }
  std::error_code ec;
  // Nothing is left to preserve once the file is gone, so the mark is dropped and the write may go
  // on.
  if (!fs::exists(path, ec)) {
    std::lock_guard g(g_damaged_mu);
    damaged_paths().erase(key);
    return true;
  }
  fs::path aside = path;
  aside += ".corrupt-" + compact_stamp();
  fs::rename(path, aside, ec);
  // The mark stays after a failed rename, so a later save tries the move again instead of writing
  // over the damaged file.
  if (ec) {
    std::fprintf(stderr, "tolvane: warning: %s could not be read and could not be moved aside (%s); not saving over it\n",
                 path.c_str(), ec.message().c_str());
    return false;
  }
  std::fprintf(stderr, "tolvane: warning: %s could not be read; kept it as %s before saving\n", path.c_str(),
               aside.c_str());
  std::lock_guard g(g_damaged_mu);
  damaged_paths().erase(key);
  return true;
}

}  // namespace

std::string new_id() { return core::random_hex(6); }

std::string format_iso(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives secs 0 and nanos
  // -1, which become -1 and 999999999, printed as 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  tm t{};
  gmtime_r(&tt, &t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    // The shortest exact form wins: 120000000 prints ".120", 250000 prints ".000250" and 1500
    // prints ".000001500".
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03ld", static_cast<long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(nanos));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_iso() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return format_iso(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// Staying in the target's folder keeps the later rename within one file system, where it can
// replace the target in one step.
fs::path temp_sibling(const fs::path& path) {
  fs::path p = path;
  if (p.has_extension()) return p.replace_extension("tmp");
  p += ".tmp";
  return p;
}

namespace {

// Writes every piece in order, as many at a time as writev takes.
core::Status write_fd_pieces(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size() || !iov.empty()) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      if (!pieces[next].empty())
        iov.push_back(iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()});
      ++next;
    }
    // Empty here only when the remaining pieces hold no bytes, so there is nothing to pass to
    // writev.
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::string("write failed: ") + std::strerror(errno));
    }
    // Drop what was written; a partial piece stays at the front.
    size_t done = static_cast<size_t>(n), k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) done -= iov[k++].iov_len;
    // With pieces of 5 and 4 bytes and 7 written, the first is dropped, done falls to 2, and the
    // second goes on from its third byte with 2 left.
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(k));
    if (!iov.empty() && done > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
  return {};
}

}  // namespace

core::Status write_text_atomically(const fs::path& path, std::string_view text, WriteMode mode) {
  return write_pieces_atomically(path, {text}, mode);
}

core::Status write_pieces_atomically(const fs::path& path, const std::vector<std::string_view>& pieces,
                                     WriteMode mode) {
  auto failed = [&](const char* what, int err) {
    return core::fail("Cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
  };
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path tmp = temp_sibling(path);
  mode_t bits = mode == WriteMode::OwnerOnly ? 0600 : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) return failed("write", errno);
  // open applies its mode only to a file it creates, so a temporary file left from an earlier run
  // would keep wider bits without this call. The rename then carries the bits to the target.
  if (mode == WriteMode::OwnerOnly && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return failed("write", err);
  }
  auto written = write_fd_pieces(fd, pieces);
  int err = written.ok() ? 0 : EIO;
  // close can report a delayed write error, so its result counts before the rename.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!written.ok()) return core::fail("Cannot write " + path.string() + ": " + written.error().message);
  if (err != 0) return failed("write", err);
  // Done last before the rename, so the damaged file keeps its place when the new text could not
  // be written.
  if (!set_damaged_aside(path)) return core::fail("Cannot move the damaged file " + path.string() + " aside.");
  fs::rename(tmp, path, ec);
  if (ec) return core::fail("Cannot replace " + path.string() + ": " + ec.message());
  return {};
}

void atomic_write_text(const fs::path& path, std::string_view text, WriteMode mode) {
  (void)write_text_atomically(path, text, mode);
}

void save_json_file(const fs::path& path, const Json& value, WriteMode mode) {
  std::string text;
  try {
    text = core::json::dump_pretty(value);
  } catch (...) {
    text.clear();
  }
  atomic_write_text(path, text, mode);
}

void note_damaged(const fs::path& path) {
  std::lock_guard g(g_damaged_mu);
  damaged_paths().insert(key_of(path));
}

bool set_aside_if_damaged(const fs::path& path) { return set_damaged_aside(path); }

bool is_noted_damaged(const fs::path& path) {
  std::lock_guard g(g_damaged_mu);
  return damaged_paths().count(key_of(path)) > 0;
}

StoreText read_store_text(const fs::path& path) {
  StoreText st;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::error_code ec;
    if (fs::exists(path, ec) || errno != ENOENT) {
      st.state = FileState::Unreadable;
      note_damaged(path);
    }
    return st;
  }
  char buf[65536];
  size_t n;
  bool failed = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) st.text.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells a cut-off text from a whole one.
  if (std::ferror(f)) failed = true;
  std::fclose(f);
  if (failed || !core::text::is_valid_utf8(st.text)) {
    st.state = FileState::Unreadable;
    st.text.clear();
    note_damaged(path);
    return st;
  }
  st.state = core::text::is_blank(st.text) ? FileState::Empty : FileState::Ok;
  return st;
}

std::optional<Json> read_store_json(const fs::path& path) {
  StoreText st = read_store_text(path);
  // A missing or blank file gets no mark here, so it gives the next save no reason to set a copy
  // aside.
  if (st.state != FileState::Ok) return std::nullopt;
  auto v = core::json::parse_strict(st.text);
  if (!v) {
    note_damaged(path);
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace stores
