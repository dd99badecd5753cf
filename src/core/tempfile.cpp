/*
 * Creates uniquely named files and folders through mkostemps and mkdtemp and ties their removal to
 * the lifetime of a move-only object. The create() functions build a template path, the system
 * fills in its X characters, and the finished name goes to a private constructor. From then on the
 * destructor deletes the path unless keep() was called or the object was moved from. Creation and
 * write failures come back as errors, while removal errors are dropped.
 */
#include "core/tempfile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace core {
namespace fs = std::filesystem;

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it then counts as "not a folder".
  if (t && *t && fs::is_directory(t, ec)) return fs::path(t);
  return fs::path("/tmp");
}

Status write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write failed: ") + std::strerror(errno));
    }
    // After a short write the loop goes on with the rest: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix, const fs::path& dir) {
  fs::path base = dir.empty() ? temp_root() : dir;
  std::string templ = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // The suffix length tells mkostemps where the X characters end. O_CLOEXEC closes the descriptor
  // in programs started by exec.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail("could not create a temporary file in " + base.string() + ": " + std::strerror(errno));
  return TempFile(fs::path(buf.data()), fd);
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), keep_(o.keep_) {
  // The source must give up descriptor and path, or its destructor would close and delete what the
  // new object owns.
  o.fd_ = -1;
  o.keep_ = true;
  o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Closes and deletes the file held so far before taking over the other; without the self
    // check, self-assignment would destroy its own file.
    this->~TempFile();
    new (this) TempFile(std::move(o));
  }
  return *this;
}

TempFile::~TempFile() {
  close_fd();
  if (!keep_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Status TempFile::write_all(std::string_view data) {
  if (fd_ < 0) return fail("temporary file is closed");
  return write_fd_all(fd_, data);
}

void TempFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path TempFile::keep() {
  keep_ = true;
  return path_;
}

Result<TempDir> TempDir::create(std::string_view prefix, const fs::path& dir) {
  fs::path base = dir.empty() ? temp_root() : dir;
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    return fail("could not create a temporary folder in " + base.string() + ": " + std::strerror(errno));
  return TempDir(fs::path(buf.data()));
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), keep_(o.keep_) {
  o.keep_ = true;
  o.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    this->~TempDir();
    new (this) TempDir(std::move(o));
  }
  return *this;
}

TempDir::~TempDir() {
  if (!keep_ && !path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

fs::path TempDir::keep() {
  keep_ = true;
  return path_;
}

}  // namespace core
