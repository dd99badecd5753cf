/*
 * Finds ports, drives simulated time and tracks down processes through the kernel's own
 * interfaces. ClockPump runs a thread that moves a shared ManualClock towards its next deadline,
 * and Reaper turns environment markers into pids by scanning /proc, then kills them.
 */
#include "process_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testing_support {

// Port 0 makes the kernel choose, and getsockname reads the choice back. The socket is closed
// before returning, so the port is not reserved; 0 means failure.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

ClockPump::ClockPump(std::chrono::milliseconds step)
    : clock_(std::make_shared<core::ManualClock>()), start_(clock_->now()) {
  // Jumps to the earliest pending deadline (at most `step` at a time), and only once the
  // waiter has seen the previous one: a slow, loaded machine cannot make it overshoot.
  pump_ = std::jthread([clock = clock_, step](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto next = clock->next_deadline();
      auto now = clock->now();
      // max() means no deadline is pending. With a step of 100 ms, a deadline 250 ms away is
      // reached in jumps of 100, 100 and 50.
      if (next != core::Clock::time_point::max() && next > now) clock->advance(std::min<core::Clock::duration>(next - now, step));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

ClockPump::~ClockPump() {
  pump_.request_stop();
  pump_.join();
}

std::chrono::milliseconds ClockPump::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_);
}

std::set<pid_t> pids_with_env(const std::string& entry) {
  std::set<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not numbers, and the test process itself, which kill_all would
    // otherwise kill.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string env = ss.str();
    size_t start = 0;
    while (start < env.size()) {
      size_t nul = env.find('\0', start);
      if (nul == std::string::npos) nul = env.size();
      // Entries end in NUL and are compared whole, so A=/tmp/x does not match A=/tmp/xy.
      if (env.compare(start, nul - start, entry) == 0) {
        out.insert(static_cast<pid_t>(pid));
        break;
      }
      start = nul + 1;
    }
  }
  ::closedir(d);
  return out;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces and parentheses, so the last one counts: in "42
  // (a) b) S" the state is S.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

Reaper::~Reaper() { kill_all(); }

void Reaper::add_pid(pid_t pid) {
  // kill treats zero and negative pids as process groups, so they are refused.
  if (pid > 0) pids_.insert(pid);
}

void Reaper::add_env_marker(std::string entry) { markers_.insert(std::move(entry)); }

void Reaper::kill_all() {
  // Markers are looked up at kill time, which also finds processes started after registration.
  for (const auto& m : markers_)
    for (pid_t p : pids_with_env(m)) pids_.insert(p);
  for (pid_t p : pids_) ::kill(p, SIGKILL);
  pids_.clear();
}

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace testing_support
