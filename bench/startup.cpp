// Start-up cost of the real `tolvane` executable: `tolvane cli version` (wall time and peak
// memory), and `tolvane manager` (time until /api/health answers 200, resident memory after
// two idle seconds). Each figure is the median of a fixed number of fresh processes.
// TOLVANE_BENCH_BINARY names another executable to measure (e.g. an older build).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string binary() {
  const char* b = std::getenv("TOLVANE_BENCH_BINARY");
  return b && *b ? b : TOLVANE_BINARY;
}

double median(std::vector<double> v) {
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
};

// The environment of the started program: ours, with its own data directory and no
// password or daemon settings that would change what it does.
std::vector<std::string> child_env(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TOLVANE_")) continue;
    out.emplace_back(kv);
  }
  out.push_back("TOLVANE_DATA_DIR=" + data_dir.string());
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& data_dir) {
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

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// One GET /api/health; true when it answers 200.
bool health_ok(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
      if (n >= 12) ok = std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// A manager started on a free port of its own; `ready` is how long /api/health took to
// answer 200 (negative when it never did within ten seconds).
struct StartedManager {
  DataDir dir;
  pid_t pid = -1;
  double ready_ms = -1;
  StartedManager() {
    uint16_t port = free_port();
    auto t0 = Clock::now();
    pid = spawn({"manager", "--port", std::to_string(port)}, dir.path);
    if (pid < 0) return;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (health_ok(port)) {
        ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  ~StartedManager() {
    if (pid > 0) stop(pid);
  }
};

void BM_CliVersion(benchmark::State& state) {
  std::vector<double> wall_ms, rss_mib;
  for (auto _ : state) {
    DataDir dir;
    auto t0 = Clock::now();
    pid_t pid = spawn({"cli", "version"}, dir.path);
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("`tolvane cli version` did not run and exit 0");
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    wall_ms.push_back(ms);
    rss_mib.push_back(static_cast<double>(ru.ru_maxrss) / 1024);
  }
  state.counters["median_ms"] = median(wall_ms);
  state.counters["maxrss_MiB"] = median(rss_mib);
  state.SetLabel(binary());
}
BENCHMARK(BM_CliVersion)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ManagerReady(benchmark::State& state) {
  std::vector<double> ready;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    state.SetIterationTime(m.ready_ms / 1000);
    ready.push_back(m.ready_ms);
  }
  state.counters["median_ms"] = median(ready);
  state.SetLabel(binary());
}
BENCHMARK(BM_ManagerReady)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Resident memory of a manager that has served one health request and then idled 2 s.
void BM_ManagerIdleMemory(benchmark::State& state) {
  std::vector<double> rss_mib;
  for (auto _ : state) {
    StartedManager m;
    if (m.ready_ms < 0) {
      state.SkipWithError("`tolvane manager` never answered /api/health with 200");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long kib = vm_rss_kib(m.pid);
    if (kib < 0) {
      state.SkipWithError("the manager's /proc status could not be read");
      return;
    }
    rss_mib.push_back(static_cast<double>(kib) / 1024);
  }
  state.counters["idle_VmRSS_MiB"] = median(rss_mib);
  state.SetLabel(binary());
}
BENCHMARK(BM_ManagerIdleMemory)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
