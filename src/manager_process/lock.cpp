/*
 * Keeps the manager's claim in a small JSON file and judges from it whether the claiming process
 * still lives. The readers parse the file afresh on each call, so two calls in a row may see
 * different contents. Liveness takes a signal test of the recorded pid, then a comparison of the
 * process start time from /proc with the time of the claim, which exposes a reused pid.
 */
#include "manager_process/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "manager_process/paths.hpp"
#include "stores/json_files.hpp"

namespace manager_process {
namespace fs = std::filesystem;
using core::json::Json;

namespace {

// The parsed value may be of any JSON type, so callers test for an object before they look up a
// member.
std::optional<Json> read_lock_json() {
  std::ifstream in(lock_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = core::json::parse(ss.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The process exists, is ours to signal, and has not already ended (a zombie that its
// parent has not collected yet still takes signal 0).
bool signal_zero_ok(uint32_t pid) {
  // The range test must come first: cast to a signed pid, 4294967295 would be -1, which addresses
  // every process. A process of another user that refuses the signal counts as not running.
  if (!signalable_pid(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no readable stat line the signal test alone decides.
  if (!std::getline(stat, line)) return true;
  // In "7 (a) b) S 1" the last parenthesis is two places before the state S; Z marks a zombie and
  // X a dead process.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM|-HH:MM]" as whole seconds since the epoch.
std::optional<int64_t> parse_rfc3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Each num call checks its own bounds, but the direct indexing relies on the size test standing
  // before it. Twenty characters are the 19 of date and time plus at least one for the zone.
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || s.size() < i + 6 || s[i + 3] != ':') return std::nullopt;
    // The offset is how far local time is ahead of UTC, in seconds: "+02:00" gives 7200, which the
    // return subtracts, so 12:00 becomes 10:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return static_cast<int64_t>(::timegm(&tm)) - offset;
}

// When a process started, in whole seconds since the epoch (from /proc).
std::optional<int64_t> process_start_time(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after ')'; starttime is field 22.
  for (int n = 3; n < 22; ++n)
    if (!(rest >> field)) return std::nullopt;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  std::ifstream sys("/proc/stat");
  std::string key;
  long long btime = -1;
  while (sys >> key) {
    if (key == "btime") {
      sys >> btime;
      break;
    }
    std::getline(sys, key);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return std::nullopt;
  // Ticks count from boot: with a boot time of 1000000 and 100 ticks a second, 12345 ticks give
  // 1000123, the fraction dropped.
  return static_cast<int64_t>(btime) + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz));
}

}  // namespace

std::optional<BinSig> current_bin_sig() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  struct stat st {};
  if (::stat(exe->c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return BinSig{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

std::optional<uint32_t> locked_pid() {
  auto j = read_lock_json();
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("pid");
  if (it == j->end() || !it->is_number_unsigned()) return std::nullopt;
  uint64_t v = it->get<uint64_t>();
  // Without this limit the cast would wrap, and 4294967297 would pass as pid 1.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<std::string> locked_hostname() {
  auto j = read_lock_json();
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("hostname");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool manager_is_stale() {
  if (const char* keep = std::getenv("TOLVANE_KEEP_MANAGER"); keep && std::string_view(keep) == "1") return false;
  auto sig = current_bin_sig();
  if (!sig) return false;
  auto j = read_lock_json();
  if (!j) return false;
  if (!j->is_object()) return true;
  auto len = j->find("bin_len");
  auto mtime = j->find("bin_mtime");
  // A lock without a size counts as another build; lock_text leaves both fields out when the
  // executable's signature cannot be read.
  if (len == j->end() || !len->is_number_unsigned() || len->get<uint64_t>() != sig->len) return true;
  if (mtime == j->end() || !mtime->is_number_integer()) return true;
  // Such a value would turn negative in the signed read below, so it is settled here as a
  // mismatch.
  if (mtime->is_number_unsigned() && mtime->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return true;
  return mtime->get<int64_t>() != sig->mtime;
}

std::string lock_text(uint16_t port, std::string_view hostname) {
  Json j = Json::object();
  j["pid"] = static_cast<uint32_t>(::getpid());
  j["port"] = port;
  j["hostname"] = std::string(hostname);
  // Taken at the claim, so it lies after this process started; lock_owner_running depends on that
  // order.
  j["started_at"] = stores::now_iso();
  if (auto sig = current_bin_sig()) {
    j["bin_len"] = sig->len;
    j["bin_mtime"] = sig->mtime;
  }
  return core::json::dump_compact(j);
}

bool try_claim_lock_on(uint16_t port, std::string_view hostname) {
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  std::string text = lock_text(port, hostname);
  fs::path path = lock_path();
  // Exclusive creation lets one of several processes starting together through here; the others
  // find the file present and go on to the owner test.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)write_all(fd, text);
    ::close(fd);
    return true;
  }
  // The recorded port is not compared: a live owner on another port refuses the claim too.
  if (lock_owner_running()) return false;
  // A lock left behind by an owner that is gone: take it over.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)write_all(fd, text);
    ::close(fd);
  }
  return true;
}

bool signalable_pid(uint32_t pid) { return pid != 0 && pid != UINT32_MAX && pid <= static_cast<uint32_t>(INT_MAX); }

bool lock_owner_running() {
  auto pid = locked_pid();
  if (!pid || !signal_zero_ok(*pid)) return false;
  auto j = read_lock_json();
  std::optional<int64_t> claimed;
  if (j && j->is_object()) {
    auto it = j->find("started_at");
    if (it != j->end() && it->is_string()) claimed = parse_rfc3339(it->get<std::string>());
  }
  // A claim at second 1000 accepts a process started up to 1002; one started at 1003 has a reused
  // pid.
  auto started = process_start_time(*pid);
  if (!claimed || !started) return true;
  // Boot time and tick rounding make the process start time exact only to about a second.
  return *started <= *claimed + 2;
}

std::optional<uint16_t> running_owner_port() {
  auto lock = read_lock_json();
  if (!lock || !lock->is_object()) return std::nullopt;
  auto it = lock->find("port");
  if (it == lock->end() || !it->is_number_unsigned()) return std::nullopt;
  const uint64_t port = it->get<uint64_t>();
  if (port == 0 || port > 65535 || !lock_owner_running()) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Does not look at who holds the lock, so a caller that must spare a live owner tests
// lock_owner_running first.
void remove_lock() {
  std::error_code ec;
  fs::remove(lock_path(), ec);
}

}  // namespace manager_process
