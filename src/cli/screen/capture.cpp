/*
 * Redirects standard output into a temporary file and reads it back, runs git as a child process,
 * and keeps one reusable temporary file per slot. Output from the subcommand and from git has
 * invalid UTF-8 repaired before it is returned. The redirection changes descriptor 1 of the whole
 * process, so whatever another thread prints during the call lands in the file too.
 */
#include "cli/screen/capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace cli::screen {

std::string capture_stdout(const std::function<int()>& sub) {
  auto file = core::TempFile::create("tolvane-cli-" + std::to_string(::getpid()) + "-", ".out");
  if (!file) return "create capture file: " + file.error().message;
  // Text still buffered from before must reach the real output now; flushed later, it would end up
  // in the capture file.
  std::fflush(stdout);
  int kept = ::dup(STDOUT_FILENO);
  if (kept < 0 || ::dup2(file->fd(), STDOUT_FILENO) < 0) {
    if (kept >= 0) ::close(kept);
    return "create capture file: could not redirect standard output";
  }
  int code = 0;
  bool panicked = false;
  try {
    code = sub();
  } catch (...) {
    panicked = true;
  }
  std::fflush(stdout);
  ::dup2(kept, STDOUT_FILENO);
  ::close(kept);
  if (panicked) throw std::runtime_error("subcommand panicked while capturing stdout");
  std::string text;
  // The redirected descriptor shares its offset with this one, so after the writes it stands at
  // the end and must be rewound.
  if (::lseek(file->fd(), 0, SEEK_SET) == 0) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(file->fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
  }
  std::string trimmed(core::text::trim(core::text::repair_utf8(text)));
  if (trimmed.empty()) return "(exit " + std::to_string(code) + ")";
  return trimmed;
}

std::optional<std::string> git_output(const std::string& dir, const std::vector<std::string>& args) {
  core::process::Options o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.err = core::process::Stdio::Null;
  auto r = core::process::run(o);
  if (!r || !r->status.success()) return std::nullopt;
  return core::text::repair_utf8(r->out);
}

}  // namespace cli::screen

#include <fcntl.h>

namespace cli::screen {

core::Result<std::filesystem::path> write_private_temp(std::optional<std::filesystem::path>& slot,
                                                       std::string_view prefix, std::string_view suffix,
                                                       std::string_view text) {
  if (slot) {
    // Without O_CREAT a removed file makes the open fail, which leads to a fresh one below.
    // O_TRUNC drops the rest of a longer earlier text.
    int fd = ::open(slot->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto st = core::write_fd_all(fd, text);
      ::close(fd);
      if (!st) return core::fail(st.error().message);
      return *slot;
    }
    slot.reset();  // gone or replaced: make a fresh one
  }
  auto f = core::TempFile::create(std::string(prefix) + std::to_string(::getpid()) + "-", suffix);
  if (!f) return core::fail(f.error().message);
  auto st = f->write_all(text);
  if (!st) return core::fail(st.error().message);
  slot = f->keep();
  return *slot;
}

}  // namespace cli::screen
