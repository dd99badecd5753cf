/*
 * Keeps text, JSON and line-per-record files in one folder per workspace, named by a hash of the
 * workspace path. A whole-file write goes to a randomly named temporary file that is then renamed
 * onto the target, while log records are appended in place. Both kinds of write create the folder
 * first, so callers need no setup step. Reads turn failure into an absent or empty result, whereas
 * writes return a status the caller can report.
 */
#include "debug/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <openssl/evp.h>

#include "core/random.hpp"
#include "core/unicode.hpp"

namespace debug::store {

namespace fs = std::filesystem;

namespace {

// Takes err as a value because callers close the descriptor before reporting, and close may
// overwrite errno.
core::Error io_error(const std::string& what, const fs::path& p, int err) {
  return core::fail(what + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // Zero means end of file. An empty file therefore gives an empty string, which callers can
    // tell from nullopt.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

DebugStore DebugStore::for_workspace(const fs::path& workspace, const fs::path& data_dir) {
  // The path is hashed as given, without resolving it, so two spellings of one folder, such as
  // with and without a trailing slash, lead to different stores.
  std::string text = core::text::repair_utf8(workspace.native());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex = core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  // SHA-256 gives 32 bytes, hence 64 hex digits; the first 16 keep 64 bits of it. Changing this
  // length or the hashed text would leave existing folders unfound.
  return DebugStore{data_dir / "debug" / hex.substr(0, 16)};
}

int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The system may take fewer bytes than offered. With 10 bytes to write and 4 taken, the next
    // round offers the 6 from offset 4.
    done += static_cast<size_t>(n);
  }
  return 0;
}

core::Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_error("cannot create folder", dir, ENOTDIR);
  }
  // Parents come first, by recursion that ends at the nearest existing folder: for /a/b/c with
  // only /a present, b is made and then c. The comparison with the parent stops at the root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) TV_CHECK(make_private_dirs(dir.parent_path()));
  // EEXIST counts as success because another process may create the folder between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error("cannot create folder", dir, errno);
  return {};
}

core::Status write_private_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("cannot write", path, errno);
  if (int err = write_all(fd, text)) {
    ::close(fd);
    return io_error("cannot write", path, err);
  }
  // Some file systems report a delayed write error only at close, so its result decides whether
  // the text counts as written.
  if (::close(fd) != 0) return io_error("cannot write", path, errno);
  return {};
}

core::Status DebugStore::ensure_dir() const { return make_private_dirs(dir); }

core::Status DebugStore::write_text(const fs::path& path, const std::string& text) const {
  TV_CHECK(ensure_dir());
  std::string name = path.filename().native();
  // The name only labels the temporary file, so a path with no usable file name can fall back to a
  // fixed word; the rename target stays unchanged.
  if (name.empty() || !core::text::is_valid_utf8(name)) name = "out";
  // The random part keeps concurrent writers of one target from sharing a temporary file. It lies
  // in dir, and rename works only within one file system, so path must be on the same one.
  fs::path tmp = dir / (".tmp-" + name + "-" + core::random_hex(6));
  TV_CHECK(write_private_file(tmp, text));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return io_error("cannot rename onto", path, errno);
  return {};
}

core::Status DebugStore::write_json(const fs::path& path, const Json& value) const {
  std::string text;
  try {
    // Serialising comes before any file is opened, so a value that throws here leaves the previous
    // content in place.
    text = core::json::dump_compact(value);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  return write_text(path, text);
}

core::Status DebugStore::append_jsonl(const fs::path& path, const Json& value) const {
  TV_CHECK(ensure_dir());
  std::string line;
  try {
    // The line feed joins the record before writing, so both leave in the same buffer. O_APPEND
    // then places each write at the current end of the file, even with several appenders.
    line = core::json::dump_compact(value) + "\n";
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("cannot append to", path, errno);
  // The line goes in one write where the system allows, so appenders rarely interleave.
  if (int err = write_all(fd, line)) {
    ::close(fd);
    return io_error("cannot append to", path, err);
  }
  ::close(fd);
  return {};
}

std::optional<Json> DebugStore::read_json(const fs::path& path) const {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  auto v = core::json::parse_strict(*text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Works backwards from the end of the log in three stages: gather blocks, cut them into lines,
// then parse from the newest line.
std::vector<Json> DebugStore::read_jsonl_tail(const fs::path& path, size_t n) const {
  std::vector<Json> out;
  if (n == 0) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  // Reads blocks from the end until n + 1 line feeds are in hand (or the start is reached),
  // so the work is bounded by the lines kept, not by the length of the log.
  off_t end = st.st_size;
  // The size is taken once, so records appended during the read are not seen.
  off_t pos = end;
  std::string tail;
  size_t feeds = 0;
  constexpr off_t kBlock = 64 * 1024;
  bool failed = false;
  while (pos > 0) {
    off_t start = pos > kBlock ? pos - kBlock : 0;
    std::string block(static_cast<size_t>(pos - start), '\0');
    size_t got = 0;
    while (got < block.size()) {
      ssize_t r = ::pread(fd, block.data() + got, block.size() - got, start + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      // Zero bytes here means the file shrank after its size was taken; like an error, it makes
      // the whole result empty.
      if (r <= 0) {
        failed = true;
        break;
      }
      got += static_cast<size_t>(r);
    }
    if (failed) break;
    for (char c : block) feeds += c == '\n';
    tail.insert(0, block);
    pos = start;
    // With n = 2 reading stops at 4 or more line feeds: the first ends the possibly cut piece,
    // leaving at least 3 whole lines.
    if (feeds > n + 1) break;
  }
  ::close(fd);
  if (failed) return out;
  // Split into lines; the piece before the first line feed is whole only at the file's start.
  std::vector<std::string_view> lines;
  std::string_view text(tail);
  size_t first = 0;
  // A block may begin inside a line, or even inside a multi-byte character, so everything up to
  // the first line feed is dropped before the UTF-8 check.
  if (pos > 0) {
    size_t nl = text.find('\n');
    first = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  size_t i = first;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = nl == std::string_view::npos ? text.substr(i) : text.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  // A whole file that is not UTF-8 reads as nothing; a partial read checks what it holds.
  if (!core::text::is_valid_utf8(text.substr(first))) return out;
  size_t taken = 0;
  // The count moves on for lines that fail to parse too: with n = 2 and a broken last line, at
  // most one value comes back.
  for (auto it = lines.rbegin(); it != lines.rend() && taken < n; ++it, ++taken) {
    auto v = core::json::parse_strict(*it);
    if (v.ok()) out.push_back(std::move(v).value());
  }
  return out;
}

}  // namespace debug::store
