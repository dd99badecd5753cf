// Temporary files and folders with unpredictable names and owner-only permissions.
// Nothing in the program writes a fixed name under /tmp; it asks here instead.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace core {

// The folder for temporary files: $TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_root();

// A new empty file (mode 0600) named <prefix>XXXXXX<suffix> in `dir` (temp_root() by
// default). Removed when the object goes, unless keep() was called.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view prefix, std::string_view suffix = "",
                                 const std::filesystem::path& dir = {});
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Descriptor open for reading and writing; owned by this object.
  int fd() const { return fd_; }
  Status write_all(std::string_view data);
  void close_fd();
  // Leaves the file in place when this object goes; returns its path.
  std::filesystem::path keep();

 private:
  TempFile(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// A new empty folder (mode 0700); removed with its content when the object goes.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix, const std::filesystem::path& dir = {});
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path keep();

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
  bool keep_ = false;
};

// Writes `data` to `fd` completely (retrying on EINTR and short writes).
Status write_fd_all(int fd, std::string_view data);

}  // namespace core
