// Operations on one item: rename, delete, copy and move into a folder, open with the desktop.
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/files/fd.hpp"
#include "api/files/files.hpp"
#include "core/background.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"

namespace api::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRegular = "the source path is neither a regular file nor a symlink to a regular file";

bool exists_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_prefix(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The content and permission bits of one file (links followed) into `target`, a new file:
// an item already there (a dangling link too, which would lead the copy elsewhere) fails it.
std::optional<std::string> copy_file(const std::string& source, const std::string& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return os_error_text(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) return os_error_text(errno);
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return os_error_text(errno);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) break;
    if (auto err = write_all(out.fd, std::string_view(buf, static_cast<size_t>(n)))) return os_error_text(*err);
  }
  if (auto err = out.close_now()) return os_error_text(*err);
  return std::nullopt;
}

// The places a delete never removes, resolved: the file-system root, the home folder and
// the data directory.
std::vector<fs::path> protected_places(const ApiState& st) {
  std::vector<fs::path> out{"/"};
  std::error_code ec;
  if (auto home = home_folder()) {
    if (auto c = fs::canonical(*home, ec); !ec) out.push_back(c);
  }
  if (auto c = fs::canonical(st.app->data_dir(), ec); !ec) out.push_back(c);
  return out;
}

// Whether removing the folder at `real` (resolved) would take a protected place with it.
bool removes_protected(const fs::path& real, const std::vector<fs::path>& places) {
  auto mine = components(real.string());
  for (const auto& p : places)
    if (has_prefix(components(p.string()), mine)) return true;
  return false;
}

// "link/": a link to a folder written with a final "/". The removal would empty the folder
// the link names and then fail on the link itself, so it is refused.
bool names_link_with_slash(std::string path) {
  if (path.size() < 2 || path.back() != '/') return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Json ok_with_path(const std::string& path) {
  Json out = fs_ok();
  out["path"] = path_text(path);
  return out;
}

}  // namespace

std::optional<std::string> fs_unique_dest(const std::string& folder, const std::string& name) {
  std::string first = join_name(folder, name);
  if (!exists_following(first)) return first;
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = join_name(folder, stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists_following(candidate)) return candidate;
  }
  std::string last = join_name(folder, stem + " (" + std::to_string(::getpid()) + ")" + ext);
  // Never pasted over an existing item: with this name taken too there is no free name.
  struct stat st {};
  if (::lstat(last.c_str(), &st) == 0) return std::nullopt;
  return last;
}

std::optional<std::string> fs_copy_recursive(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return copy_file(source, target);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_error_text(ec.value());
  DIR* d = ::opendir(source.c_str());
  if (!d) return os_error_text(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return os_error_text(errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto err = fs_copy_recursive(join_name(source, name), join_name(target, name))) return err;
  }
  return std::nullopt;
}

std::optional<std::string> fs_open_with_os(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  std::string arg = ec ? path : real.string();
  int err = 0;
  fs::path program = core::process::find_program("xdg-open", &err);
  if (program.empty()) return "failed to open file (xdg-open): " + os_error_text(err ? err : ENOENT);
  core::process::Options opts;
  opts.argv = {program.string(), arg};
  opts.in = core::process::Stdio::Null;
  opts.out = core::process::Stdio::Inherit;
  opts.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(opts);
  if (!child) return "failed to open file (xdg-open): " + with_os_code(child.error().message);
  // The opener is not waited for; a thread of its own reaps it once it ends, and leaves it
  // running when the program stops first.
  auto owned = std::make_shared<core::process::Child>(std::move(*child));
  core::background::spawn([owned] {
    auto stop = core::background::stop_token();
    while (!owned->try_wait()) {
      if (stop.stop_requested()) {
        owned->detach();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return std::nullopt;
}

Response fs_rename(const ApiState&, Request& req) {
  std::string path, name;
  if (auto refused = read_text_body(req, "FsRenameRequest", {{"path", &path, true}, {"name", &name, true}}))
    return *refused;
  std::string n(core::text::trim(name));
  if (!fs_valid_name(n)) return fs_bad("Invalid name");
  if (!exists_following(path)) return fs_bad("Item no longer exists");
  auto parent = parent_of(path);
  if (!parent) return fs_bad("Invalid path");
  std::string target = join_name(*parent, n);
  if (components(target) != components(path)) {
    // Any item of that name, a dangling link included, stays: the rename refuses to replace
    // it, also when it appears after this check.
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) return fs_bad("'" + n + "' already exists");
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = ::rename(path.c_str(), target.c_str());  // no such flag on this file system
    if (rc != 0) {
      if (errno == EEXIST) return fs_bad("'" + n + "' already exists");
      return fs_err("cannot rename: " + os_error_text(errno));
    }
  }
  return Response::json(200, ok_with_path(target));
}

Response fs_delete(const ApiState& st, Request& req) {
  std::string path;
  if (auto refused = read_text_body(req, "FsDeleteRequest", {{"path", &path, true}})) return *refused;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return fs_bad("Item no longer exists");
  if (S_ISDIR(entry.st_mode)) {
    // One wrong request must not erase the whole disk, the home folder or the data directory.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || removes_protected(real, protected_places(st)) || names_link_with_slash(path))
      return fs_bad("Refusing to delete " + path_text(path));
    fs::remove_all(path, ec);
    if (ec) return fs_err("cannot delete: " + os_error_text(ec.value()));
  } else if (::unlink(path.c_str()) != 0) {
    return fs_err("cannot delete: " + os_error_text(errno));
  }
  Json out = fs_ok();
  return Response::json(200, out);
}

Response fs_paste(const ApiState&, Request& req, std::string_view mode) {
  std::string from, to;
  if (auto refused = read_text_body(req, "FsPasteRequest", {{"from", &from, true}, {"to", &to, true}})) return *refused;
  if (!exists_following(from)) return fs_bad("Source no longer exists");
  if (!is_folder(to)) return fs_bad("Destination is not a folder");
  if (is_folder(from)) {
    bool inside = has_prefix(components(to), components(from));
    // The same test on the resolved places: a link must not lead a copy into its own tree.
    std::error_code e1, e2;
    fs::path real_from = fs::canonical(from, e1), real_to = fs::canonical(to, e2);
    if (!e1 && !e2) inside = inside || has_prefix(components(real_to.string()), components(real_from.string()));
    if (inside) return fs_bad("Cannot paste a folder into itself");
  }
  auto name = final_name(from);
  if (!name) return fs_bad("Invalid source path");
  const std::string word(mode);
  auto target = fs_unique_dest(to, path_text(*name));
  if (!target) return fs_err("cannot " + word + ": no free name in the destination folder");
  // A move never replaces what holds the free name meanwhile (or a dangling link there).
  if (mode == "move" && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0)
    return Response::json(200, ok_with_path(*target));
  // A move that cannot rename (another file system, most often) copies and then removes; the
  // copy fails on an item already at the target.
  if (auto err = fs_copy_recursive(from, *target)) return fs_err("cannot " + word + ": " + *err);
  if (mode == "move") {
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec) ::unlink(from.c_str());
  }
  return Response::json(200, ok_with_path(*target));
}

Response fs_copy(const ApiState& st, Request& req) { return fs_paste(st, req, "copy"); }
Response fs_move(const ApiState& st, Request& req) { return fs_paste(st, req, "move"); }

Response fs_open(const ApiState&, Request& req) {
  std::string path;
  if (auto refused = read_text_body(req, "FsDeleteRequest", {{"path", &path, true}})) return *refused;
  if (!exists_following(path)) return fs_bad("File no longer exists");
  if (auto err = fs_open_with_os(path)) return fs_err(*err);
  Json out = fs_ok();
  return Response::json(200, out);
}

}  // namespace api::files
