#include "backend_log/backend_error.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include "app_state/data_dir.hpp"

namespace backend_log {

namespace {

std::mutex g_mu;
std::optional<std::string> g_last;

// The local time's offset from UTC in seconds, taken whenever the time zone is consulted
// in a normal context, so a crash (where localtime_r must not run) can still stamp its
// record in local time.
std::atomic<long> g_utc_offset{0};

// Writes everything, retrying interrupted and short writes; allocates nothing, so the crash
// path can use it.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Text built in a fixed buffer, for the crash path where nothing may allocate. What does
// not fit is cut off.
class FixedText {
 public:
  FixedText& add(std::string_view s) {
    size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    return *this;
  }
  // `value` in decimal, zero-padded to `width` digits.
  FixedText& number(unsigned long value, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) add(std::string_view(&digits[--n], 1));
    return *this;
  }
  FixedText& hex(uintptr_t value) {
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value > 0);
    add("0x");
    while (n > 0) add(std::string_view(&digits[--n], 1));
    return *this;
  }
  std::string_view view() const { return {buf_, len_}; }
  void write_to(int fd) const { write_all(fd, buf_, len_); }

 private:
  char buf_[2048];
  size_t len_ = 0;
};

long refresh_utc_offset() {
  time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  g_utc_offset.store(t.tm_gmtoff, std::memory_order_relaxed);
  return t.tm_gmtoff;
}

// "YYYY-MM-DD HH:MM:SS" in local time from the clock and the last known offset; only
// clock_gettime and arithmetic, so it is safe in a signal handler.
void add_local_stamp(FixedText& out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.number(static_cast<unsigned long>(year), 4).add("-").number(static_cast<unsigned long>(month), 2);
  out.add("-").number(static_cast<unsigned long>(day), 2).add(" ");
  out.number(static_cast<unsigned long>(secs / 3600), 2).add(":").number(static_cast<unsigned long>(secs / 60 % 60), 2);
  out.add(":").number(static_cast<unsigned long>(secs % 60), 2);
}

// The log opened for appending one record (emptied first when over the limit); -1 when it
// cannot be opened. Only system calls: the crash path uses it too.
int open_for_record(const char* log) {
  struct stat st {};
  if (::stat(log, &st) == 0 && static_cast<size_t>(st.st_size) > kBackendLogLimit) {
    int fd = ::open(log, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void append_record(const std::filesystem::path& log, std::string_view message) {
  int fd = open_for_record(log.c_str());
  if (fd < 0) return;
  refresh_utc_offset();
  FixedText stamp;
  stamp.add("[");
  add_local_stamp(stamp);
  stamp.add("] ");
  std::string line = std::string(stamp.view()) + std::string(message) + "\n";
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

// The crashing thread's frames, one per line, as backtrace_symbols_fd writes them (it
// allocates nothing). Without exported symbols a frame reads "object(+offset)[address]",
// which addr2line turns into a source line.
constexpr int kMaxFrames = 64;

void write_stack(int fd, void* const* frames, int count) {
  write_all(fd, "stack backtrace:\n", 17);
  ::backtrace_symbols_fd(frames, count, fd);
}

// ---------------------------------------------------------------- crash recorder
//
// A crash may happen anywhere, inside the allocator or while a lock is held, so everything
// below runs without allocating or locking: the log's path and the process name are taken
// when the recorder is installed, text is built in fixed buffers and leaves through write().

std::atomic<bool> g_installed{false};
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev[32];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<bool> g_in_crash{false};
char g_process_name[16] = {};
char g_log_path[4096] = {};  // empty when the path did not fit

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The calling thread's name (prctl reads it without allocating). A thread that never got a
// name of its own carries the process's name and reads "<unnamed>".
void add_thread_name(FixedText& out) {
  if (on_main_thread()) {
    out.add("main");
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0' || std::strcmp(name, g_process_name) == 0) {
    out.add("<unnamed>");
    return;
  }
  out.add(name);
}

// The glibc descriptions of the signals recorded (strsignal may allocate).
std::string_view signal_description(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    default: return "Unknown signal";
  }
}

// Records a crash of a thread other than the main one (with its stack) in the backend
// error log, then reports it with the stack on standard error, which a detached manager
// appends to manager.log. The main thread's crash gets only the report. `remember` also
// keeps the record as the last backend error; it allocates, so a signal handler passes false.
void record_crash(std::string_view location, std::string_view message, bool remember) {
  if (g_in_crash.exchange(true)) return;  // a crash while recording a crash
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  FixedText name;
  add_thread_name(name);
  if (!on_main_thread()) {
    FixedText record;
    record.add("Panic on thread '").add(name.view()).add("' at ").add(location).add(": ").add(message);
    if (remember && g_mu.try_lock()) {
      // A thread that crashed while holding the lock must not wait for itself: the value
      // is only replaced when the lock is free; the file line is written either way.
      g_last = std::string(record.view());
      g_mu.unlock();
    }
    int fd = g_log_path[0] != '\0' ? open_for_record(g_log_path) : -1;
    if (fd >= 0) {
      FixedText line;
      line.add("[");
      add_local_stamp(line);
      line.add("] ").add(record.view()).add("\n");
      line.write_to(fd);
      write_stack(fd, frames, count);
      ::close(fd);
    }
  }
  FixedText report;
  report.add("thread '").add(name.view()).add("' crashed at ").add(location).add(": ").add(message).add("\n");
  report.write_to(STDERR_FILENO);
  write_stack(STDERR_FILENO, frames, count);
}

void on_terminate() {
  std::string message = "panic (non-string payload)";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  } else {
    message = "std::terminate called without an active exception";
  }
  const char* type = nullptr;
  if (auto* t = abi::__cxa_current_exception_type()) type = t->name();
  record_crash(type ? std::string("exception ") + type + ":0" : "<unknown>:0", message, true);
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  FixedText where;
  where.add("address ");
  if (info && info->si_addr) where.hex(reinterpret_cast<uintptr_t>(info->si_addr));
  else where.add("(nil)");
  where.add(":0");
  FixedText message;
  message.add("fatal signal ").number(static_cast<unsigned long>(sig)).add(" (").add(signal_description(sig)).add(")");
  record_crash(where.view(), message.view(), false);
  errno = saved_errno;
  // Hand over to whatever handled the signal before (by default: end with a core dump).
  struct sigaction& prev = g_prev[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) return prev.sa_sigaction(sig, info, ctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    return prev.sa_handler(sig);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string panic_record(std::string_view thread_name, std::string_view location, std::string_view message) {
  return "Panic on thread '" + std::string(thread_name) + "' at " + std::string(location) + ": " +
         std::string(message);
}

void set_backend_error(std::string_view message) {
  {
    std::lock_guard g(g_mu);
    g_last = std::string(message);
  }
  append_record(app_state::resolve_data_dir() / "backend-error.log", message);
}

std::optional<std::string> backend_error() {
  std::lock_guard g(g_mu);
  return g_last;
}

void install_panic_recorder() {
  if (g_installed.exchange(true)) return;
  if (::prctl(PR_GET_NAME, g_process_name, 0, 0, 0) != 0) g_process_name[0] = '\0';
  g_process_name[sizeof g_process_name - 1] = '\0';
  const std::string log = (app_state::resolve_data_dir() / "backend-error.log").string();
  if (log.size() < sizeof g_log_path) std::memcpy(g_log_path, log.c_str(), log.size() + 1);
  refresh_utc_offset();
  // The first backtrace() loads the unwinder; doing it now keeps that (and its allocation)
  // out of the crash path.
  void* warm[1];
  (void)::backtrace(warm, 1);
  g_prev_terminate = std::set_terminate(on_terminate);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_prev[sig]);
  }
}

}  // namespace backend_log
