// What the benchmarks of the real `tolvane` executable share: a private data directory, the
// manager started on a free loopback port, its /proc figures, and a small HTTP/1.1 client on
// raw sockets whose timing nothing in between can blur. TOLVANE_BENCH_BINARY names another
// executable to measure (e.g. an older build).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string binary() {
  const char* b = std::getenv("TOLVANE_BENCH_BINARY");
  return b && *b ? b : TOLVANE_BINARY;
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The value below which `q` (0..1) of the samples lie (nearest rank); 0 for no samples.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.5);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A private data directory for one started process, removed afterwards.
struct DataDir {
  fs::path path;
  DataDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~DataDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
};

// The environment of the started program: ours, with its own data directory and home and no
// password or daemon settings that would change what it does.
inline std::vector<std::string> child_env(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TOLVANE_") || kv.starts_with("HOME=")) continue;
    out.emplace_back(kv);
  }
  out.push_back("TOLVANE_DATA_DIR=" + data_dir.string());
  out.push_back("HOME=" + data_dir.string());
  return out;
}

inline pid_t spawn(const std::vector<std::string>& args, const fs::path& data_dir) {
  std::vector<std::string> argv_s{binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto env_s = child_env(data_dir);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A number field ("VmRSS:", "Threads:") of /proc/<pid>/status; -1 when unreadable.
inline long proc_status_field(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}
inline double vm_rss_mib(pid_t pid) { return static_cast<double>(proc_status_field(pid, "VmRSS:")) / 1024; }
inline long thread_count(pid_t pid) { return proc_status_field(pid, "Threads:"); }

// The soft descriptor limit raised to the hard one (thousands of sockets are opened).
inline rlim_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// ---- a small HTTP/1.1 client on blocking loopback sockets -----------------------------

// A connected socket to 127.0.0.1:port (optionally from another loopback source address),
// with TCP_NODELAY as browsers and curl set it; -1 on failure or after `timeout_ms`.
inline int connect_loopback(uint16_t port, int timeout_ms = 3000, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (source) {
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &s.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, timeout_ms) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives before the deadline; false on close, error or time-out.
inline bool recv_some(int fd, std::string& buf, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left));
  if (r <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

struct Answer {
  int status = 0;  // 0: no whole answer (closed, reset or timed out)
  std::string head;
  std::string body;
};

// One connection that may carry several requests; bytes past one answer stay for the next.
struct Connection {
  int fd = -1;
  std::string buf;

  Connection() = default;
  explicit Connection(int f) : fd(f) {}
  Connection(Connection&& o) noexcept : fd(std::exchange(o.fd, -1)), buf(std::move(o.buf)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      fd = std::exchange(o.fd, -1);
      buf = std::move(o.buf);
    }
    return *this;
  }
  ~Connection() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
  }
  bool open() const { return fd >= 0; }

  // Reads one answer with a Content-Length body (or a body that ends with the connection).
  Answer read_answer(Clock::time_point deadline) {
    Answer a;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!recv_some(fd, buf, deadline)) return a;
    }
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::optional<size_t> length;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
    }
    if (length) {
      while (buf.size() < *length) {
        if (!recv_some(fd, buf, deadline)) return a;
      }
      a.body = buf.substr(0, *length);
      buf.erase(0, *length);
    } else {
      while (recv_some(fd, buf, deadline)) {
      }
      a.body = std::move(buf);
      buf.clear();
    }
    a.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    a.head = std::move(head);
    return a;
  }

  // Sends one request and reads its answer.
  Answer call(std::string_view method, std::string_view path, uint16_t port, std::string_view body = {},
              bool keep_alive = true, int timeout_ms = 5000) {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n";
    if (!keep_alive) req += "Connection: close\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    if (!send_all(fd, req)) return {};
    return read_answer(Clock::now() + std::chrono::milliseconds(timeout_ms));
  }

  // Reads until `needle` arrives (an event stream's frame); the bytes through it are used up.
  bool wait_for(std::string_view needle, Clock::time_point deadline) {
    size_t from = 0;
    while (true) {
      if (auto p = buf.find(needle, from); p != std::string::npos) {
        buf.erase(0, p + needle.size());
        return true;
      }
      from = buf.size() >= needle.size() ? buf.size() - needle.size() : 0;
      if (!recv_some(fd, buf, deadline)) return false;
    }
  }
};

// Opens a server-sent event stream (from the loopback address `source` when given): true
// once its answer head (200) has arrived.
inline bool open_stream(Connection& c, uint16_t port, std::string_view path, int timeout_ms = 5000,
                        const char* source = nullptr) {
  c = Connection(connect_loopback(port, timeout_ms, source));
  if (!c.open()) return false;
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  if (!send_all(c.fd, req)) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t end;
  while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
    if (!recv_some(c.fd, c.buf, deadline)) return false;
  }
  bool ok = c.buf.compare(0, 12, "HTTP/1.1 200") == 0;
  c.buf.erase(0, end + 4);
  return ok;
}

// One GET /api/health on a fresh connection; true when it answers 200.
inline bool health_ok(uint16_t port, int timeout_ms = 1000) {
  Connection c(connect_loopback(port, timeout_ms));
  return c.open() && c.call("GET", "/api/health", port, {}, false, timeout_ms).status == 200;
}

// A manager started on a free port of its own over a private data directory; `ready_ms` is
// how long /api/health took to answer 200 (negative when it never did within ten seconds).
// `prepare` fills the data directory before the start (e.g. the provider configuration).
struct StartedManager {
  DataDir dir;
  uint16_t port = 0;
  pid_t pid = -1;
  double ready_ms = -1;

  template <typename Prepare>
  explicit StartedManager(Prepare prepare) {
    prepare(dir.path);
    start();
  }
  StartedManager() { start(); }
  ~StartedManager() {
    if (pid > 0) stop(pid);
  }
  StartedManager(const StartedManager&) = delete;
  StartedManager& operator=(const StartedManager&) = delete;

 private:
  void start() {
    port = free_port();
    auto t0 = Clock::now();
    pid = spawn({"manager", "--port", std::to_string(port)}, dir.path);
    if (pid < 0) return;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (health_ok(port, 200)) {
        ready_ms = ms_since(t0);
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

// GET `path` from the manager `m` once per iteration on one kept-alive connection, each
// answer timed: the counters best_ms and median_ms, and the size of the last body read.
// An answer that `good` refuses skips the benchmark with `failure` and ends the loop; none
// (and no counter) when the manager did not come up.
template <typename Good>
std::optional<size_t> time_gets(benchmark::State& state, const StartedManager& m, std::string_view path, Good good,
                                const char* failure) {
  if (m.ready_ms < 0) {
    state.SkipWithError("the manager did not come up");
    return std::nullopt;
  }
  Connection c(connect_loopback(m.port));
  std::vector<double> times;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = c.call("GET", path, m.port, {}, true, 30000);
    times.push_back(ms_since(t0));
    if (!good(a)) {
      state.SkipWithError(failure);
      break;
    }
    bytes = a.body.size();
  }
  state.counters["best_ms"] = times.empty() ? 0 : *std::min_element(times.begin(), times.end());
  state.counters["median_ms"] = median(times);
  return bytes;
}

}  // namespace bench_support
