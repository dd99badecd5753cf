/*
 * Starts the program under test as a child process, feeds it input, and collects its exit code and
 * both output streams through pipes or pseudo-terminals. The caller's options become spawn
 * options, two threads drain the streams while the calling thread writes input and waits, and the
 * results end up in one record. A separate small screen model turns raw terminal bytes into rows
 * of text. Two scope guards change the process-wide environment and standard error and put them
 * back on destruction, so overlapping guards must end in reverse order of creation.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <cstdlib>

#include "core/process.hpp"

namespace cli_test {

namespace {

// The time is stored with the first chunk only, since out is empty until then; without output
// *first keeps the caller's value.
std::string drain_fd(int fd, std::chrono::steady_clock::time_point* first = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (first && out.empty()) *first = std::chrono::steady_clock::now();
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of pipe, or EIO once the pseudo-terminal's last slave closed
  }
  return out;
}

// Only a carriage return directly before a line feed is dropped: "a\r\r\nb" becomes "a\r\nb", and
// a lone one stays.
std::string uncrlf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// A failed open leaves both ends at -1, which the fd >= 0 checks in run_cli rely on.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
  }
};

}  // namespace

Run run_cli(const std::vector<std::string>& args, const RunOptions& opts) {
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "cli"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The terminal's tests run without a background manager unless a test names the variable.
  o.env_set = opts.env;
  bool named = false, term_named = false;
  for (const auto& kv : opts.env) {
    named = named || kv.first == "TOLVANE_NO_DAEMON";
    term_named = term_named || kv.first == "TERM";
  }
  if (!named) o.env_set.emplace_back("TOLVANE_NO_DAEMON", "1");
  // The pseudo-terminals stand for a user's terminal unless a test names TERM itself.
  if (!term_named && !opts.unset_term) o.env_set.emplace_back("TERM", "xterm-256color");
  if (opts.unset_term) o.env_remove.push_back("TERM");
  o.in = core::process::Stdio::Pipe;
  Pty out_pty, err_pty;
  // The size is set before the spawn, so the program finds it at its first query.
  if (opts.cols > 0) {
    struct winsize ws{};
    ws.ws_col = opts.cols;
    ws.ws_row = 40;
    for (int fd : {out_pty.slave, err_pty.slave})
      if (fd >= 0) ::ioctl(fd, TIOCSWINSZ, &ws);
  }
  if (opts.out_tty) o.out_fd = out_pty.slave;
  if (opts.err_tty) o.err_fd = err_pty.slave;
  auto t0 = std::chrono::steady_clock::now();
  // Written by the output thread, so it may be read again only after that thread is joined.
  auto first = t0;
  auto child = core::process::spawn(o);
  Run r;
  if (!child.ok()) return r;
  // The parent's slave copies have to go: while one is open the master does not report the end,
  // and the drain threads would not finish.
  for (int fd : {out_pty.slave, err_pty.slave})
    if (fd >= 0) ::close(fd);
  std::string out, err;
  // Draining starts before the input is written; otherwise the child could block on a full output
  // pipe while this side blocks writing to it.
  std::thread t_out([&] { out = drain_fd(opts.out_tty ? out_pty.master : child->stdout_fd(), &first); });
  std::thread t_err([&] { err = drain_fd(opts.err_tty ? err_pty.master : child->stderr_fd()); });
  if (!opts.input.empty()) {
    const char* p = opts.input.data();
    size_t left = opts.input.size();
    while (left > 0) {
      ssize_t n = ::write(child->stdin_fd(), p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // A child that reads to the end of its input would otherwise keep wait() from returning.
  child->close_stdin();
  auto status = child->wait();
  t_out.join();
  t_err.join();
  for (int fd : {out_pty.master, err_pty.master})
    if (fd >= 0) ::close(fd);
  r.code = status.code;
  // Without output first still equals t0, so the field keeps its -1 instead of showing 0.
  if (!out.empty()) r.first_out_ms = std::chrono::duration<double, std::milli>(first - t0).count();
  r.out = opts.out_tty ? uncrlf(out) : out;
  r.err = opts.err_tty ? uncrlf(err) : err;
  return r;
}

std::string screen_of(std::string_view b) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;  // col counts bytes of the row; the tests' rows hold whole characters
  auto put = [&](std::string_view ch) {
    std::string& r = rows[row];
    if (col < r.size()) r.erase(col);  // the tests only overwrite at a row's end after an erase
    r.append(ch);
    col = r.size();
  };
  for (size_t i = 0; i < b.size();) {
    char c = b[i];
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      ++row;
      col = 0;
      if (rows.size() <= row) rows.resize(row + 1);
      ++i;
    } else if (c == '\x1b' && i + 1 < b.size() && b[i + 1] == '[') {
      size_t j = i + 2;
      while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
      if (j >= b.size()) break;
      std::string_view params = b.substr(i + 2, j - i - 2);
      char fin = b[j];
      // A missing number counts as 1. Moving up stops at the top: "\x1b[2A" on row 1 gives row 0.
      size_t n = params.empty() ? 1 : std::strtoul(std::string(params).c_str(), nullptr, 10);
      if (fin == 'A') {
        row = n > row ? 0 : row - n;
      } else if (fin == 'J') {
        // After a cursor move col can lie beyond a shorter row, and string::erase throws past the
        // end, hence the min.
        rows[row].erase(std::min(col, rows[row].size()));
        rows.resize(row + 1);
      } else if (fin == 'K') {
        rows[row].erase(std::min(col, rows[row].size()));
      }
      i = j + 1;
    } else {
      size_t len = 1;
      unsigned char u = static_cast<unsigned char>(c);
      // The UTF-8 lead byte gives the length: 漢 starts with 0xE6, so its three bytes go in
      // together.
      if (u >= 0xF0) len = 4;
      else if (u >= 0xE0) len = 3;
      else if (u >= 0xC0) len = 2;
      put(b.substr(i, len));
      i += len;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    out += rows[i];
  }
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

StderrAs::StderrAs(bool tty) {
  ::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  int fd = -1;
  if (tty) {
    int slave = -1;
    // The master stays open for the object's life, so the slave on standard error remains a
    // connected terminal.
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) == 0) fd = slave;
    // A terminal that takes escape sequences, whatever TERM the tests were started with.
    if (const char* t = std::getenv("TERM")) saved_term_ = t;
    ::setenv("TERM", "xterm-256color", 1);
    // Kept apart from saved_term_, which is empty when TERM was unset and has to be removed again.
    set_term_ = true;
  } else {
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

StderrAs::~StderrAs() {
  ::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  if (master_ >= 0) ::close(master_);
  if (set_term_) {
    if (saved_term_) ::setenv("TERM", saved_term_->c_str(), 1);
    else ::unsetenv("TERM");
  }
}

// Holds the name's pointer, so that string must outlive the object; the old value is copied
// because setenv can invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

}  // namespace cli_test
