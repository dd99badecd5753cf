// Saving a file from the editor, creating an empty file, creating a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api/files/fd.hpp"
#include "api/files/files.hpp"
#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace api::files {

namespace fs = std::filesystem;

namespace {

// The file a write to `path` lands in: every final symbolic link followed (a dangling one
// names the file it would create).
std::string final_target(std::string p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    if (next.is_absolute()) {
      p = next.string();
    } else {
      auto parent = parent_of(p);
      p = join_name(parent.value_or(""), next.string());
    }
  }
  return p;
}

// Truncates and writes the file where it stands (it is created when missing).
std::optional<int> write_in_place(const std::string& path, std::string_view data) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (out.fd < 0) return errno;
  if (auto err = write_all(out.fd, data)) return err;
  return out.close_now();
}

// The new content goes to a hidden sibling, which is synced and renamed over the target, so a
// failure (a full disk) leaves the old file whole. `old` is the target's status when it exists.
// The sibling's creation failing is reported as `cannot_stage` (the folder may not be written).
std::optional<int> write_through_sibling(const std::string& target, const struct stat* old, std::string_view data,
                                         bool& cannot_stage) {
  std::string folder = parent_of(target).value_or("");
  std::string name = final_name(target).value_or(target);
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = "." + stem + ".tv-save-" + core::random_hex(6) + ".tmp";
    fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    cannot_stage = true;
    return errno;
  }
  Fd out(fd);
  auto abandon = [&](int err) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return err;
  };
  if (old) {
    // The saved file keeps what the old one had: its permission bits and, where we may, its owner.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      if (::fchown(out.fd, old->st_uid, old->st_gid) != 0) { /* not ours to give: keep ours */ }
    }
    if (::fchmod(out.fd, old->st_mode & 07777) != 0) return abandon(errno);
  }
  if (auto err = write_all(out.fd, data)) return abandon(*err);
  if (::fsync(out.fd) != 0) return abandon(errno);
  if (auto err = out.close_now()) return abandon(*err);
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) return abandon(errno);
  ::fsync(dir.fd);
  return std::nullopt;
}

}  // namespace

bool fs_valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::Result<std::string> decode_base64(std::string_view text) {
  // The faults are named here; the decoding itself is the shared strict decoder's.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto symbol = [&](size_t at) { return static_cast<int>(kAlphabet.find(text[at])); };
  const size_t n = text.size();
  size_t pad = 0;
  while (pad < n && pad < 3 && text[n - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < n; ++i)
    if (symbol(i) < 0)
      return core::fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                        std::to_string(i) + ".");
  if (n % 4 == 1 && pad == 0) return core::fail("Invalid input length: " + std::to_string(n));
  if (n % 4 != 0 || pad > 2) return core::fail("Invalid padding");
  if (pad > 0) {
    // The unused low bits of the last symbol must be zero (the canonical encoding).
    const size_t at = n - pad - 1;
    if ((symbol(at) & (pad == 2 ? 0x0F : 0x03)) != 0)
      return core::fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[at])) + ", offset " +
                        std::to_string(at) + ".");
  }
  auto bytes = core::base64_decode_strict(text);
  if (!bytes) return core::fail("Invalid padding");
  return std::move(*bytes);
}

std::optional<int> save_file(const std::string& path, std::string_view data) {
  const std::string target = final_target(path);
  // "", "/" or a path ending in "..": nothing to stage beside; the system says what is wrong.
  if (!final_name(target)) return write_in_place(target, data);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    bool cannot_stage = false;
    auto err = write_through_sibling(target, nullptr, data, cannot_stage);
    if (err && cannot_stage && (*err == EACCES || *err == EPERM)) return write_in_place(target, data);
    return err;
  }
  // A file with other hard links must stay the same file; a device, a pipe or a folder is
  // never replaced by a plain file.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return write_in_place(target, data);
  bool cannot_stage = false;
  auto err = write_through_sibling(target, &st, data, cannot_stage);
  // A writable file in a folder that may not be written is still saved, in place.
  if (err && cannot_stage && (*err == EACCES || *err == EPERM)) return write_in_place(target, data);
  return err;
}

Response fs_write(const ApiState&, Request& req) {
  std::string path, content, content_base64;
  if (auto refused = read_text_body(req, "FsWriteRequest",
                                    {{"path", &path, true}, {"content", &content, true}, {"content_base64", &content_base64, false}}))
    return *refused;
  auto parent = parent_of(path);
  struct stat st {};
  if (parent && (parent->empty() || ::stat(parent->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return fs_bad("Parent folder no longer exists");
  std::string_view encoded = core::text::trim(content_base64);
  std::string decoded;
  if (!encoded.empty()) {
    auto bytes = decode_base64(encoded);
    if (!bytes) return fs_bad("Invalid base64 payload: " + bytes.error().message);
    decoded = std::move(*bytes);
  }
  if (auto err = save_file(path, encoded.empty() ? std::string_view(content) : std::string_view(decoded)))
    return fs_err("cannot save file: " + os_error_text(*err));
  return Response::json(200, fs_ok());
}

Response fs_create_file(const ApiState&, Request& req) {
  std::string path, name;
  if (auto refused = read_text_body(req, "FsCreateFileRequest", {{"path", &path, false}, {"name", &name, true}}))
    return *refused;
  std::string n(core::text::trim(name));
  if (!fs_valid_name(n)) return fs_bad("Invalid file name");
  std::string target = join_name(path, n);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return fs_bad("'" + n + "' already exists");
  if (auto parent = parent_of(target); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);  // a failure shows in the creation below
  }
  // Exclusive, so a file that appeared since the check above is refused, not emptied.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return fs_bad("'" + n + "' already exists");
    return fs_err("cannot create file: " + os_error_text(errno));
  }
  ::close(fd);
  Json out = fs_ok();
  out["path"] = path_text(target);
  return Response::json(200, out);
}

Response create_directory(const ApiState&, Request& req) {
  std::string path, name;
  if (auto refused = read_text_body(req, "CreateDirectoryRequest", {{"path", &path, false}, {"name", &name, true}}))
    return *refused;
  std::string n(core::text::trim(name));
  if (n.empty()) return Response::error(400, "Folder name is required");
  if (!fs_valid_name(n)) return Response::error(400, "Invalid folder name");
  std::string base = path.empty() ? home_folder().value_or(".") : path;
  std::string target = join_name(base, n);
  if (::mkdir(target.c_str(), 0777) != 0) return Response::error(500, os_error_text(errno));
  Json out = fs_ok();
  out["path"] = path_text(target);
  return Response::json(200, out);
}

}  // namespace api::files
