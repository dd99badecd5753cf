/*
 * Starts child processes and, in run, feeds them input and collects their output. spawn makes the
 * pipes, then uses posix_spawnp for a plain start, or spawn_with_hook when a parent-death signal
 * or Landlock rulesets must be applied between fork and exec. The returned Child owns this side's
 * pipe ends and the duty to reap: its destructor kills and waits unless the child was waited for
 * or detached. run drives such a Child with one poll loop. The names kept out of environments are
 * shared by the whole process under one mutex.
 */
#include "core/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sys/prctl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tempfile.hpp"

extern char** environ;

namespace core::process {
namespace fs = std::filesystem;
namespace {

std::mutex g_scrub_mu;
// Built on first use, so a name can be registered during static initialization too. The reference
// is to the shared set: hold g_scrub_mu while using it.
std::set<std::string>& scrub_names() {
  static std::set<std::string> names{"TOLVANE_SERVER_PASSWORD"};
  return names;
}

// Leaves -1 behind, so a second call does nothing; the old number may by then belong to another
// open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Exit code 2 gives code 2, signal 0; death by signal 9 gives signal 9 and leaves code at -1.
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Writes to a pipe whose reader may be gone: the failure comes back as EPIPE instead of
// a SIGPIPE that would end the whole process.
ssize_t write_no_sigpipe(int fd, const void* buf, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, buf, n);
  int saved = errno;
  // The blocked SIGPIPE is pending on this thread and would strike when the mask is restored, so
  // it is consumed first, without waiting. If the caller already had it blocked, it stays pending
  // for the caller.
  if (w < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // sigtimedwait ends its loop by setting errno to EAGAIN, which run would take for a full pipe
  // and retry instead of closing stdin.
  errno = saved;
  return w;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { close_fd(r); close_fd(w); }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit code " + std::to_string(code);
}

void add_scrubbed_env_name(const std::string& name) {
  std::lock_guard g(g_scrub_mu);
  scrub_names().insert(name);
}

std::vector<std::string> child_environment(const Options& opts) {
  std::set<std::string> drop;
  {
    std::lock_guard g(g_scrub_mu);
    drop = scrub_names();
  }
  drop.insert(opts.env_remove.begin(), opts.env_remove.end());
  // A name to be set also drops the inherited entry, so the child sees one value for it, not two.
  for (const auto& [k, v] : opts.env_set) drop.insert(k);

  std::vector<std::string> env;
  if (!opts.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (!drop.count(name)) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : opts.env_set) env.push_back(k + "=" + v);
  return env;
}

fs::path find_program(const std::string& name, int* error) {
  // The reason as exec would give it: EACCES when a candidate exists but may not be run,
  // else ENOENT (the order of a PATH search, as execvp reports it).
  auto fail = [&](int e) {
    if (error) *error = e;
    return fs::path();
  };
  if (name.empty()) return fail(ENOENT);
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
    return fail(errno ? errno : ENOENT);
  }
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, meaning the current folder: for "/a:"
  // the second round starts at 3, equal to the size, and looks in ".".
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    fs::path dir = colon > start ? fs::path(path.substr(start, colon - start)) : fs::path(".");
    fs::path cand = dir / name;
    std::error_code ec;
    // Folders usually pass the X_OK test as well, so only regular files count as candidates.
    if (fs::is_regular_file(cand, ec)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      // A candidate that may not be run doesn't end the search; a later folder can still supply
      // one, and EACCES is reported only if none does.
      if (errno == EACCES) denied = true;
    }
    start = colon + 1;
  }
  return fail(denied ? EACCES : ENOENT);
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), done_(o.done_), detached_(o.detached_),
      status_(o.status_) {
  // The source must own nothing afterwards, or its destructor would close these descriptors and
  // kill the child that has just moved.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Runs the destructor's rule on the child held so far, which is killed and reaped if still
    // running, then builds the new one in place. The self-assignment test above keeps an object
    // from destroying itself.
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !done_ && !detached_) {
    kill_group(SIGKILL);
    wait();
  }
}

void Child::close_stdin() { close_fd(in_); }
int Child::release_stdout() { int fd = out_; out_ = -1; return fd; }
int Child::release_stderr() { int fd = err_; err_ = -1; return fd; }

// The status is kept after the first success because a process can be reaped only once. An empty
// answer means still running, no child, or a failed waitpid.
std::optional<ExitStatus> Child::try_wait() {
  if (done_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    done_ = true;
    status_ = decode(st);
    return status_;
  }
  return std::nullopt;
}

ExitStatus Child::wait() {
  if (done_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so later calls neither wait for nor signal this pid again; the
  // status then keeps its default code of -1.
  done_ = true;
  if (r == pid_) status_ = decode(st);
  return status_;
}

void Child::kill_group(int sig) {
  // Once the child is reaped its number may be given to an unrelated process, so no signal is sent
  // any more.
  if (pid_ <= 0 || done_) return;
  // The child leads its own group (or session), so -pid reaches everything it started.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

// Only the destructor looks at this: it still closes the pipe ends but no longer kills or reaps.
void Child::detach() { detached_ = true; }

namespace {

// The fork-and-exec road for children that need work done between fork and exec. Everything
// the child touches is prepared before the fork; the child itself only makes async-signal-safe
// calls, writes no memory but its own stack, and reports a failure through a close-on-exec
// pipe (errno, or -1 for a dead parent).
Result<pid_t> spawn_with_hook(const Options& opts, int in_r, int out_w, int err_w) {
  int missing = ENOENT;
  fs::path program = find_program(opts.argv[0], &missing);
  if (program.empty()) return Error(std::strerror(missing), missing);
  std::vector<std::string> env = child_environment(opts);
  std::vector<char*> envp, argv;
  // envp and argv point into the strings of env and args, so those vectors must stay unchanged
  // until the program runs.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string prog = program.string();
  std::string cwd = opts.cwd.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(std::strerror(errno), errno);
  pid_t parent = ::getpid();
  int sig = opts.parent_death_signal;
  bool new_session = opts.new_session;
  Stdio in_mode = opts.in, out_mode = opts.out, err_mode = opts.err;
  int out_fd = opts.out_fd, err_fd = opts.err_fd;
  const std::vector<int>& rulesets = opts.landlock_rulesets;

  // vfork: the child borrows this process's memory until it runs the program, so starting
  // one costs no copy of a large manager's page tables. Every signal stays blocked until the
  // child has put its handlers back to the defaults, so no handler of ours runs in it.
  sigset_t all, saved_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
  pid_t pid = ::vfork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error(std::strerror(e), e);
  }
  if (pid == 0) {
    // Leaves with _exit because exit would run exit handlers and flush stdio buffers in memory
    // borrowed from the parent.
    auto die = [&](int code) {
      ssize_t ignored = ::write(report[1], &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    };
    if (new_session) ::setsid(); else ::setpgid(0, 0);
    // Set to the default even where this process ignores them, since an ignored signal stays
    // ignored across exec. The loop below leaves other ignored signals alone: they run no code.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(s, SIG_DFL);
    // Any other handler of ours goes too: it would run on the borrowed memory.
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction sa {};
      if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
        sa = {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(s, &sa, nullptr);
      }
    }
    // The mask survives exec, so without this the program would start with its signals blocked. It
    // must follow the handler reset.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, sig) != 0) die(errno);
    // Checked after the request: a parent that ended before prctl would never trigger the signal,
    // and the changed parent pid reveals it. Checking first would leave a gap.
    if (::getppid() != parent) die(-1);
    // A redirect wins over the mode; Inherit without one leaves fd at -1 and the target untouched.
    // A dup2 copy on another number lacks close-on-exec, which is how a pipe end reaches the
    // program.
    auto place = [&](Stdio mode, int redirect, int pipe_end, int target, int flags) {
      int fd = redirect >= 0 ? redirect : mode == Stdio::Pipe ? pipe_end : -1;
      if (mode == Stdio::Null && redirect < 0) fd = ::open("/dev/null", flags);
      if (fd >= 0 && ::dup2(fd, target) < 0) die(errno);
    };
    place(in_mode, -1, in_r, 0, O_RDONLY);
    place(out_mode, out_fd, out_w, 1, O_WRONLY);
    place(err_mode, err_fd, err_w, 2, O_WRONLY);
    // Without special privilege the kernel accepts a Landlock ruleset only once no_new_privs is
    // set, so this precedes the loop.
    if (!rulesets.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(errno);
    for (int fd : rulesets)
      if (::syscall(SYS_landlock_restrict_self, fd, 0u) != 0) die(errno);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // Descriptors from 3 up were only marked close-on-exec, not closed, so a failure here or in
    // execve can still be reported through the pipe.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    ::execve(prog.c_str(), argv.data(), envp.data());
    die(errno);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the start failed; a successful exec closes the write end, and the read gives
  // 0 bytes. The failed child is reaped here because no Child will exist to do it.
  if (n == static_cast<ssize_t>(sizeof code)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (code == -1) return Error("parent died during launch", -1);
    return Error(std::strerror(code), code);
  }
  return pid;
}

}  // namespace

Result<Child> spawn(const Options& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("no program to start");

  Pipe pin, pout, perr;
  auto make_pipe = [](Pipe& p) -> bool {
    int fds[2];
    // Close-on-exec keeps a child started meanwhile by another thread from inheriting these ends
    // and holding the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
  };
  // A stream redirected to a descriptor gets no pipe even in Pipe mode, so its fd in the Child
  // stays -1.
  if ((opts.in == Stdio::Pipe && !make_pipe(pin)) ||
      (opts.out == Stdio::Pipe && opts.out_fd < 0 && !make_pipe(pout)) ||
      (opts.err == Stdio::Pipe && opts.err_fd < 0 && !make_pipe(perr)))
    return fail(std::string("could not create a pipe: ") + std::strerror(errno));

  if (opts.parent_death_signal != 0 || !opts.landlock_rulesets.empty()) {
    auto started = spawn_with_hook(opts, pin.r, pout.w, perr.w);
    if (!started) return std::move(started).error();
    Child c;
    c.pid_ = *started;
    // The swap leaves -1 in the Pipe, whose destructor then closes just the child's end. If this
    // process kept a write end of stdout open, reading it would never reach the end.
    if (opts.in == Stdio::Pipe) std::swap(c.in_, pin.w);
    if (opts.out == Stdio::Pipe && opts.out_fd < 0) std::swap(c.out_, pout.r);
    if (opts.err == Stdio::Pipe && opts.err_fd < 0) std::swap(c.err_, perr.r);
    return c;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto setup = [&](Stdio mode, int redirect, int pipe_end, int target, int flags) {
    if (redirect >= 0) {
      posix_spawn_file_actions_adddup2(&fa, redirect, target);
    } else if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  setup(opts.in, -1, pin.r, 0, O_RDONLY);
  setup(opts.out, opts.out_fd, pout.w, 1, O_WRONLY);
  setup(opts.err, opts.err_fd, perr.w, 2, O_WRONLY);
  // Actions run in the order added, so this must follow the dup2 actions, whose source descriptors
  // it closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group numbered by its own pid, which kill_group
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  // Caught signals return to their defaults at exec, but ignored ones would stay ignored in the
  // program, so these are reset by name.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = child_environment(opts);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence the use of rc below.
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("could not start " + opts.argv[0] + ": " + std::strerror(rc));

  Child c;
  c.pid_ = pid;
  if (opts.in == Stdio::Pipe) std::swap(c.in_, pin.w);
  if (opts.out == Stdio::Pipe && opts.out_fd < 0) std::swap(c.out_, pout.r);
  if (opts.err == Stdio::Pipe && opts.err_fd < 0) std::swap(c.err_, perr.r);
  return c;
}

// Gives an error only when the start fails. A timeout, a cancellation or a non-zero exit still
// yields an Output, with what was collected so far.
Result<Output> run(const Options& opts, const RunLimits& limits) {
  Child child = TV_TRY(spawn(opts));
  Output out;
  auto start = std::chrono::steady_clock::now();

  // Feed stdin from the caller's text; a child that stops reading must not block us.
  if (child.stdin_fd() >= 0) {
    int fd = child.stdin_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  size_t in_off = 0;
  // With nothing to send, stdin is closed at once, so a child that reads it sees the end instead
  // of waiting.
  if (child.stdin_fd() >= 0 && limits.input.empty()) child.close_stdin();

  // Past the head, bytes go to a tail window that is cut back to keep_tail now and then.
  struct Tail {
    std::string bytes;
    uint64_t seen = 0;
  } tail_out, tail_err;
  // With max_output 10, keep_tail 4 and 8 bytes in dst, a chunk of 6 puts 2 in the head and 4 in
  // the tail. The window is cut only past twice keep_tail, so bytes aren't shifted on every read.
  auto append = [&](std::string& dst, Tail& tail, const char* data, size_t n) {
    size_t room = limits.max_output > dst.size() ? limits.max_output - dst.size() : 0;
    size_t head = std::min(n, room);
    dst.append(data, head);
    if (n == head) return;
    if (limits.keep_tail == 0) {
      out.truncated = true;
      return;
    }
    tail.seen += n - head;
    tail.bytes.append(data + head, n - head);
    if (tail.bytes.size() > 2 * limits.keep_tail) tail.bytes.erase(0, tail.bytes.size() - limits.keep_tail);
  };
  // With keep_tail 4, 20 bytes seen past the head and 7 in the window, the window is cut to 4 and
  // 16 are reported left out. If nothing was lost, head and tail join without a marker.
  auto finish_tail = [&](std::string& dst, Tail& tail) {
    if (tail.bytes.size() > limits.keep_tail) tail.bytes.erase(0, tail.bytes.size() - limits.keep_tail);
    uint64_t left_out = tail.seen - tail.bytes.size();
    if (left_out > 0) {
      out.truncated = true;
      if (!dst.empty() && dst.back() != '\n') dst += '\n';
      dst += "[… " + std::to_string(left_out) + " bytes left out …]\n";
    }
    dst += tail.bytes;
  };

  // A descriptor that turns readable when the child ends, so that a child with no pipe left
  // open is seen to end at once rather than at the next 50 ms poll.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  struct PidFd {
    int fd;
    ~PidFd() {
      if (fd >= 0) ::close(fd);
    }
  } pidfd_guard{pidfd};

  char buf[65536];
  while (true) {
    if (limits.stop.stop_requested()) {
      out.cancelled = true;
      break;
    }
    if (limits.timeout.count() > 0 && std::chrono::steady_clock::now() - start >= limits.timeout) {
      out.timed_out = true;
      break;
    }
    // Asked before poll: once the child is known to have ended, all it wrote is already in the
    // pipes, so an empty poll afterwards proves it was read.
    bool exited = child.try_wait().has_value();
    if (exited && child.stdout_fd() < 0 && child.stderr_fd() < 0) break;
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (child.stdout_fd() >= 0) { idx_out = n; fds[n++] = {child.stdout_fd(), POLLIN, 0}; }
    if (child.stderr_fd() >= 0) { idx_err = n; fds[n++] = {child.stderr_fd(), POLLIN, 0}; }
    if (child.stdin_fd() >= 0) { idx_in = n; fds[n++] = {child.stdin_fd(), POLLOUT, 0}; }
    // A pidfd stays readable after the exit. Left in the set, it would keep poll from returning 0,
    // and a grandchild holding a pipe open would keep this loop spinning.
    if (pidfd >= 0 && !exited) fds[n++] = {pidfd, POLLIN, 0};
    int pr = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), exited ? 0 : 50);
    if (pr < 0 && errno != EINTR) break;
    // The child is gone and nothing more is ready: a grandchild may still hold the pipes
    // open, but what the child wrote has been read.
    if (pr == 0 && exited) break;
    if (pr <= 0) continue;
    auto drain = [&](int idx, std::string& dst, Tail& tail, bool is_out) {
      // A closed pipe may report POLLHUP without POLLIN; it must still be read, as the 0 from read
      // is what retires the descriptor.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fds[idx].fd, buf, sizeof buf);
      if (r > 0) {
        append(dst, tail, buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        int fd = is_out ? child.release_stdout() : child.release_stderr();
        ::close(fd);
      }
    };
    drain(idx_out, out.out, tail_out, true);
    drain(idx_err, out.err, tail_err, false);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write_no_sigpipe(child.stdin_fd(), limits.input.data() + in_off, limits.input.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      // EPIPE means the child stopped reading, which ends the feeding but not the run. Closing
      // after the last byte gives the child its end of input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= limits.input.size()) child.close_stdin();
    }
  }
  // The wait below has no time limit, so a child that is being cut short must be killed first.
  if (out.cancelled || out.timed_out) child.kill_group(SIGKILL);
  out.status = child.wait();
  finish_tail(out.out, tail_out);
  finish_tail(out.err, tail_err);
  return out;
}

}  // namespace core::process
