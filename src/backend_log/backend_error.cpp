#include "backend_log/backend_error.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include "core/tempfile.hpp"
#include "app_state/data_dir.hpp"

namespace backend_log {

namespace {

std::mutex g_mu;
std::optional<std::string> g_last;

std::string local_stamp() {
  time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

// The log opened for appending one record (emptied first when over the limit); -1 when it
// cannot be opened.
int open_for_record(const std::filesystem::path& log) {
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kBackendLogLimit) {
    int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void write_record(int fd, std::string_view message) {
  std::string line = "[" + local_stamp() + "] " + std::string(message) + "\n";
  (void)core::write_fd_all(fd, line);
}

void append_record(const std::filesystem::path& log, std::string_view message) {
  int fd = open_for_record(log);
  if (fd < 0) return;
  write_record(fd, message);
  ::close(fd);
}

// The crashing thread's frames, one per line, as backtrace_symbols_fd writes them (it
// allocates nothing). Without exported symbols a frame reads "object(+offset)[address]",
// which addr2line turns into a source line.
constexpr int kMaxFrames = 64;

void write_stack(int fd, void* const* frames, int count) {
  (void)core::write_fd_all(fd, "stack backtrace:\n");
  ::backtrace_symbols_fd(frames, count, fd);
}

// ---------------------------------------------------------------- crash recorder

std::atomic<bool> g_installed{false};
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev[32];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<bool> g_in_crash{false};
char g_process_name[16] = {};

void set_backend_error_from_crash(std::string_view message, void* const* frames, int count);

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// A thread that never got a name of its own carries the process's name.
std::string current_thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0' ||
      std::strcmp(name, g_process_name) == 0) {
    return "<unnamed>";
  }
  return name;
}

// Records a crash of a thread other than the main one (with its stack) in the backend
// error log, then reports it with the stack on standard error, which a detached manager
// appends to manager.log. The main thread's crash gets only the report.
void record_crash(const std::string& location, const std::string& message) {
  if (g_in_crash.exchange(true)) return;  // a crash while recording a crash
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  const bool main_thread = on_main_thread();
  const std::string name = main_thread ? "main" : current_thread_name();
  if (!main_thread) set_backend_error_from_crash(panic_record(name, location, message), frames, count);
  std::string report = "thread '" + name + "' crashed at " + location + ": " + message + "\n";
  (void)core::write_fd_all(STDERR_FILENO, report);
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
  record_crash(type ? std::string("exception ") + type + ":0" : "<unknown>:0", message);
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
  char where[64];
  std::snprintf(where, sizeof where, "address %p:0", info ? info->si_addr : nullptr);
  record_crash(where, std::string("fatal signal ") + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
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

namespace {
// The crash path: a thread that crashed while holding the lock must not wait for itself,
// so the in-memory value is only replaced when the lock is free; the file line is written
// either way.
void set_backend_error_from_crash(std::string_view message, void* const* frames, int count) {
  if (g_mu.try_lock()) {
    g_last = std::string(message);
    g_mu.unlock();
  }
  int fd = open_for_record(app_state::resolve_data_dir() / "backend-error.log");
  if (fd < 0) return;
  write_record(fd, message);
  write_stack(fd, frames, count);
  ::close(fd);
}
}  // namespace

std::optional<std::string> backend_error() {
  std::lock_guard g(g_mu);
  return g_last;
}

void install_panic_recorder() {
  if (g_installed.exchange(true)) return;
  if (::pthread_getname_np(::pthread_self(), g_process_name, sizeof g_process_name) != 0) g_process_name[0] = '\0';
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
