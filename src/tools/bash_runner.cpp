#include "tools/bash_runner.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <system_error>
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
    std::lock_guard g(mu_);
    size_t take = std::min(n, kHeadBytes - std::min(kHeadBytes, head_.size()));
    head_.append(data, take);
    data += take;
    n -= take;
    if (n == 0) return;
    tail_.append(data, n);
    if (tail_.size() > 2 * kTailBytes) trim_tail();
  }
  std::string take() {
    std::lock_guard g(mu_);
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
  std::mutex mu_;
  std::string head_, tail_;
  uint64_t dropped_ = 0;
};

// Reads one pipe until end of file, a read error or `stop`; polls so that it can be told
// to give up on a pipe that a process outside the group keeps open.
// The count of readers still at work; the runner waits on it instead of polling.
struct Readers {
  std::mutex mu;
  std::condition_variable cv;
  int active = 2;
  void done() {
    std::lock_guard g(mu);
    --active;
    cv.notify_all();
  }
  bool wait_all(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return active == 0; });
  }
};

void read_pipe(int fd, BoundedCapture& buf, Readers& readers, const std::atomic<bool>& stop) {
  char chunk[8192];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  readers.done();
}

// Waits up to `d` for the process to end: on a pidfd when the kernel offers one, so an exit
// is seen at once instead of at the next 50 ms tick.
void wait_a_little(int pidfd, std::chrono::milliseconds d) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) >= 0) return;
  }
  std::this_thread::sleep_for(d);
}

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
  auto spawned = core::process::spawn(po);
  if (!spawned) return std::move(spawned).error();
  core::process::Child child = std::move(*spawned);
  const pid_t pid = child.pid();

  BoundedCapture out_buf, err_buf;
  Readers readers;
  std::atomic<bool> stop_readers{false};
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(read_pipe, child.release_stdout(), std::ref(out_buf), std::ref(readers), std::cref(stop_readers));
    err_reader = std::thread(read_pipe, child.release_stderr(), std::ref(err_buf), std::ref(readers), std::cref(stop_readers));
  } catch (const std::system_error& e) {
    // No thread to read with (resource exhaustion): stop the command rather than let it
    // block on a full pipe.
    kill_process_group(pid);
    child.wait();
    stop_readers.store(true);
    if (out_reader.joinable()) out_reader.join();
    int fd = child.release_stderr();
    if (fd >= 0) ::close(fd);
    return core::fail(std::string("could not start a reader thread: ") + e.what());
  }

  BashOutput result;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opts.timeout_secs) deadline = start + std::chrono::seconds(std::max<uint64_t>(*opts.timeout_secs, 1));
  while (true) {
    if (auto st = child.try_wait()) {
      result.status = *st;
      break;
    }
    bool abort = opts.abort && opts.abort->load();
    bool late = deadline && Clock::now() >= *deadline;
    if (abort || late) {
      (abort ? result.aborted : result.timed_out) = true;
      kill_process_group(pid);
      child.wait();
      break;
    }
    wait_a_little(pidfd, 50ms);
  }
  if (pidfd >= 0) ::close(pidfd);

  // Let the readers drain what is left; a pipe still open after the drain time belongs to a process of
  // the group that outlived its leader, so the group is killed again.
  if (!readers.wait_all(opts.drain)) {
    kill_process_group(pid);
    if (!readers.wait_all(200ms)) stop_readers.store(true);  // a process outside the group holds the pipe
  }
  out_reader.join();
  err_reader.join();

  std::string out = out_buf.take(), err = err_buf.take();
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
