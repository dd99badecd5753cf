/*
 * Tries the candidates for the data directory in turn and touches the disk while doing so: testing
 * the folder beside the executable creates it and writes a short-lived probe. Filesystem errors
 * there lead to the next candidate instead of reaching the caller.
 */
#include "app_state/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/unicode.hpp"

namespace app_state {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A return of 0 with a null `out` means the user has no entry, so both are checked. The strings
  // of `pw` live in `buf`, hence the copy into a path.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

// The path written as a quoted debug string.
std::string quoted(const std::string& s) { return core::text::debug_quoted(s); }

}  // namespace

fs::path default_user_data_dir() {
  if (auto h = home_dir()) return *h / ".tolvane";
  return fs::path(".") / ".tolvane";
}

std::optional<fs::path> portable_data_dir(const fs::path& exe_dir) {
  fs::path data = exe_dir / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  bool ok = !ec && fs::is_directory(data, ec);
  if (ok) {
    // The process id keeps two processes starting together from removing each other's probe.
    fs::path probe = data / (".tolvane-write-probe-" + std::to_string(::getpid()));
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << "ok";
      // Pushes the buffered bytes out, so that a write error shows in the stream's state before it
      // is read.
      out.flush();
      ok = static_cast<bool>(out);
    }
    fs::remove(probe, ec);
  }
  if (ok) return data;
  std::fprintf(stderr,
               "TolVane: the folder of the executable (%s/) is not writable — using the per-user data "
               "location instead of the portable %s\n",
               exe_dir.c_str(), quoted(data.string()).c_str());
  return std::nullopt;
}

fs::path resolve_data_dir() {
  // A value that is not valid UTF-8 is passed over like a blank one.
  if (const char* v = std::getenv("TOLVANE_DATA_DIR"); v && core::text::is_valid_utf8(v) && !core::text::is_blank(v)) {
    return fs::path(v);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    if (auto p = portable_data_dir(exe.parent_path())) return *p;
  }
  return default_user_data_dir();
}

}  // namespace app_state
