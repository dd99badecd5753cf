#include "tools/bash_runner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "core/unicode.hpp"
#include "tools/platform.hpp"

namespace zaz {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps the head and the tail of a stream; the middle is counted, not stored.
class BoundedCapture {
 public:
  void append(const char* data, size_t n) {
    size_t take = std::min(n, kHeadBytes - std::min(kHeadBytes, head_.size()));
    head_.append(data, take);
    data += take;
    n -= take;
    if (n == 0) return;
    tail_.append(data, n);
    if (tail_.size() > 2 * kTailBytes) trim_tail();
  }
  std::string take() {
    trim_tail();
    if (dropped_ == 0) return head_ + tail_;
    // Cut at line ends, so that no line (and no secret on it) is shown in part, where the
    // secret filter could not recognise it; a stream without line ends is cut where it is.
    size_t head_end = head_.rfind('\n');
    head_end = head_end == std::string::npos ? head_.size() : head_end + 1;
    size_t tail_start = tail_.find('\n');
    tail_start = tail_start == std::string::npos ? 0 : tail_start + 1;
    uint64_t omitted = dropped_ + (head_.size() - head_end) + tail_start;
    return head_.substr(0, head_end) + "[... " + std::to_string(omitted) + " bytes of output omitted ...]\n" +
           tail_.substr(tail_start);
  }

 private:
  void trim_tail() {
    if (tail_.size() <= kTailBytes) return;
    size_t cut = tail_.size() - kTailBytes;
    dropped_ += cut;
    tail_.erase(0, cut);
  }
  std::string head_, tail_;
  uint64_t dropped_ = 0;
};

std::string decoded(const std::string& bytes) { return core::text::repair_utf8(bytes); }

void append_line(std::string& text, std::string_view line) {
  if (!text.empty()) text.push_back('\n');
  text.append(line);
}

std::mutex g_reducer_mu;
std::shared_ptr<const Reducer>& reducer_slot() {
  static std::shared_ptr<const Reducer> r;
  return r;
}
std::shared_ptr<const Reducer> current_reducer() {
  std::lock_guard g(g_reducer_mu);
  return reducer_slot();
}

}  // namespace

void register_secret_env_names() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The server password is always scrubbed by the process helper; these are the other
    // credentials the program reads from its own environment.
    for (const char* name : {"TOLVANE_SERVER_PASSWORD", "TAVILY_API_KEY", "CONTEXT7_API_KEY", "ZELM_PLUGIN_TOKEN"})
      core::process::add_scrubbed_env_name(name);
  });
}

void kill_process_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

bool enabled() {
  const char* v = std::getenv("TOLVANE_ZAZ");
  if (!v || !core::text::is_valid_utf8(v)) return true;
  std::string s = core::text::ascii_lower(v);
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

void install_reducer(std::shared_ptr<const Reducer> reducer) {
  std::lock_guard g(g_reducer_mu);
  reducer_slot() = std::move(reducer);
}

std::optional<std::string> rewrite(const std::string& command) {
  auto r = current_reducer();
  if (!r || !r->rewrite) return std::nullopt;
  return r->rewrite(command);
}

std::string filter_output(const std::string& command, const std::string& output) {
  auto r = current_reducer();
  if (!r || !r->filter_output) return output;
  return r->filter_output(command, output);
}

core::Result<BashOutput> run_bash_command(const std::string& command, bool raw,
                                          const std::optional<std::filesystem::path>& cwd, const RunOptions& opts) {
  register_secret_env_names();
  core::process::Options po;
  po.argv.push_back(platform::shell_path());
  for (auto& a : platform::shell_args(command)) po.argv.push_back(std::move(a));
  if (cwd) po.cwd = *cwd;
  po.in = core::process::Stdio::Null;
  po.out = core::process::Stdio::Pipe;
  po.err = core::process::Stdio::Pipe;
  if (opts.prepare_child) opts.prepare_child(po);
  auto spawned = core::process::spawn(po);
  if (!spawned) return std::move(spawned).error();
  core::process::Child child = std::move(*spawned);
  const pid_t pid = child.pid();

  // Both pipes and the process are watched from this one thread with poll(): the two
  // streams are drained as they fill (no deadlock on a full pipe) and an exit is seen at
  // once through a pidfd; the 50 ms tick bounds how late the time limit and the abort flag
  // are noticed.
  int fds[2] = {child.release_stdout(), child.release_stderr()};
  BoundedCapture bufs[2];
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  BashOutput result;
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opts.timeout_secs) deadline = start + std::chrono::seconds(std::max<uint64_t>(*opts.timeout_secs, 1));
  bool exited = false;
  Clock::time_point drain_end, grace_end;
  bool killed_again = false;
  char chunk[8192];

  while (true) {
    auto now = Clock::now();
    if (!exited) {
      if (auto st = child.try_wait()) {
        result.status = *st;
        exited = true;
      } else if (bool abort = opts.abort && opts.abort->load(); abort || (deadline && now >= *deadline)) {
        (abort ? result.aborted : result.timed_out) = true;
        kill_process_group(pid);
        child.wait();
        exited = true;
      }
      if (exited) drain_end = now + opts.drain;
    }
    if (exited && fds[0] < 0 && fds[1] < 0) break;
    auto tick = std::chrono::milliseconds(50);
    if (exited) {
      // A pipe still open after the drain time belongs to a process of the group that
      // outlived its leader: kill the group again; if even that leaves a pipe open (a process
      // outside the group holds it), give the pipe up.
      if (!killed_again && now >= drain_end) {
        kill_process_group(pid);
        killed_again = true;
        grace_end = now + 200ms;
      }
      if (killed_again && now >= grace_end) break;
      auto until = killed_again ? grace_end : drain_end;
      tick = std::min(tick, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
    pollfd p[3];
    nfds_t n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    if (!exited && pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    int ready = n ? ::poll(p, n, static_cast<int>(tick.count())) : (std::this_thread::sleep_for(tick), 0);
    if (ready < 0 && errno != EINTR) return core::fail(std::string("waiting for the command failed: ") + std::strerror(errno));
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pollfd* pf = nullptr;
      for (nfds_t k = 0; k < n; ++k)
        if (p[k].fd == fds[i]) pf = &p[k];
      if (!pf || !(pf->revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i], chunk, sizeof chunk);
      if (got > 0) {
        bufs[i].append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);  // end of file, or a read error: what was read stays
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (pidfd >= 0) ::close(pidfd);

  std::string out = bufs[0].take(), err = bufs[1].take();
  if (raw) {
    result.stdout_bytes = std::move(out);
    result.stderr_bytes = std::move(err);
  } else {
    std::string text = decoded(out);
    if (!err.empty()) append_line(text, decoded(err));
    result.stdout_bytes = filter_output(command, text);
  }
  return result;
}

std::string format_output(const BashOutput& o) {
  std::string text = decoded(o.stdout_bytes);
  if (!o.stderr_bytes.empty()) append_line(text, decoded(o.stderr_bytes));
  if (o.aborted) {
    append_line(text, "Command aborted by the user (session stopped).");
  } else if (o.timed_out) {
    append_line(text, "Command timed out and was killed.");
  } else if (o.status && !o.status->success()) {
    int code = o.status->signal == 0 ? o.status->code : -1;
    append_line(text, "Exit code: " + std::to_string(code));
  }
  if (text.empty()) return "(no output)";
  return text;
}

}  // namespace zaz
