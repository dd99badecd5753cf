#include "manager_process/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/paths.hpp"
#include "manager_process/probe.hpp"

namespace manager_process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<uint16_t> locked_port() {
  std::ifstream in(lock_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = core::json::parse(ss.str());
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("port");
  if (it == j->end() || !it->is_number_unsigned() || it->get<uint64_t>() > 65535) return std::nullopt;
  return static_cast<uint16_t>(it->get<uint64_t>());
}

namespace {

void write_to(std::FILE* f, const std::string& s) {
  std::fputs(s.c_str(), f);
  std::fflush(f);
}


// The lock's owner still runs and serves this port (a lock without a port counts as ours).
bool owner_runs_on(uint16_t port) {
  if (!lock_owner_running()) return false;
  auto p = locked_port();
  return !p || *p == port;
}

bool manager_gone(std::string_view target, uint16_t port) {
  return !is_manager_up_on(target, port) && !owner_runs_on(port);
}

// Removes the lock unless a live manager (of another port) still holds it.
void clear_lock() {
  if (!lock_owner_running()) remove_lock();
}

// Starts the manager program in a session of its own. The caller watches the returned child
// while it waits for readiness and detaches it afterwards (it is never waited for then).
core::Result<core::process::Child> start_detached(std::string_view host, uint16_t port, std::string_view surface) {
  std::string program;
  if (const char* m = std::getenv("TOLVANE_MANAGER"); m && *m) {
    program = m;
  } else if (auto exe = current_exe()) {
    program = exe->string();
  } else {
    return core::fail("no manager binary");
  }
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  int log = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0) return core::fail(log_path().string() + ": " + std::strerror(errno));

  core::process::Options opts;
  opts.argv = {program, "manager", "--port", std::to_string(port), "--hostname", std::string(host)};
  opts.in = core::process::Stdio::Null;
  opts.out_fd = log;
  opts.err_fd = log;
  opts.new_session = true;
  if (!surface.empty()) opts.env_set.emplace_back("TOLVANE_SURFACE", std::string(surface));
  // The child is this program itself, so it keeps the password the core otherwise scrubs.
  if (auto pw = server_password()) opts.env_set.emplace_back("TOLVANE_SERVER_PASSWORD", *pw);
  auto child = core::process::spawn(opts);
  ::close(log);
  if (!child) return std::move(child).error();
  return std::move(*child);
}

}  // namespace

void progress_to_stderr(Progress, const std::string& line) { write_to(stderr, line); }

void progress_to_console(Progress kind, const std::string& line) {
  write_to(kind == Progress::Status ? stdout : stderr, line);
}

bool ensure_manager(std::string_view host, uint16_t port, std::string_view surface, const ProgressSink& report,
                    core::Clock& clock) {
  auto status = [&](const std::string& line) {
    if (report) report(Progress::Status, line);
  };
  auto failure = [&](const std::string& line) {
    if (report) report(Progress::Failure, line);
  };
  std::string probe = probe_host(host);
  std::string locked = locked_hostname().value_or("127.0.0.1");
  bool covered = bind_covered(locked, host);
  std::string port_text = std::to_string(port);
  std::string rebind_line = "TolVane manager on :" + port_text + " is bound to " + locked +
                            " — restarting it so --hostname " + std::string(host) + " takes effect.\n";

  if (is_manager_up_on(probe, port)) {
    bool replaced = false;
    if (manager_is_stale()) {
      // Replacing a manager ends whatever runs in it, so a running chat turn (or a manager
      // that cannot tell) keeps the old build; a later start replaces it once it is idle.
      switch (turns_on(probe, port)) {
        case Turns::Idle:
          status("TolVane manager on :" + port_text + " is an older build — restarting it so the fresh binary takes over.\n");
          (void)stop_manager(port, clock);
          replaced = true;
          break;
        case Turns::Running:
          status("TolVane manager on :" + port_text +
                 " is an older build, but a chat turn is running on it — keeping it until no turn runs.\n");
          break;
        case Turns::Unknown:
          status("TolVane manager on :" + port_text +
                 " is an older build, but it did not tell whether a chat turn is running — keeping it.\n");
          break;
      }
    }
    if (!replaced) {
      if (covered) return true;
      status(rebind_line);
      (void)stop_manager(port, clock);
    }
  } else if (!covered && lock_owner_running()) {
    // Running, but bound where our probe cannot reach it.
    status(rebind_line);
    (void)stop_manager(port, clock);
  }

  auto started = start_detached(host, port, surface);
  if (!started) {
    failure("tolvane: could not start the background manager (" + started.error().message +
            ") — embedding the backend in-process instead.\n");
    return false;
  }
  core::process::Child& child = *started;
  auto begin = clock.now();
  while (true) {
    if (is_manager_up_on(probe, port)) {
      child.detach();
      status("TolVane manager running in the background on :" + port_text + ".\n");
      return true;
    }
    // A started manager that has already ended (it could not bind the port, say) will not
    // answer: the wait ends here rather than after the full ten seconds.
    if (child.try_wait()) break;
    if (clock.now() - begin >= 10s) {
      child.detach();
      break;
    }
    clock.sleep_for(300ms);
  }
  failure("tolvane: background manager did not become ready on :" + port_text +
          " — embedding the backend in-process instead.\n");
  return false;
}

bool ensure_manager(std::string_view host, uint16_t port, std::string_view surface, const ProgressSink& report) {
  return ensure_manager(host, port, surface, report, *core::system_clock());
}

StopOutcome stop_manager_outcome(uint16_t port, core::Clock& clock) {
  std::string target = probe_host(locked_hostname().value_or("127.0.0.1"));
  post_shutdown_on(target, port);

  // Once no manager of ours is left: whatever still answers on the port decides.
  auto settle = [&](PortAnswer now) {
    switch (now) {
      case PortAnswer::Nothing:
        clear_lock();
        return StopOutcome::Stopped;
      case PortAnswer::PasswordNeeded:
        return StopOutcome::PasswordNeeded;
      case PortAnswer::OtherServer:
        return StopOutcome::OtherServer;
      case PortAnswer::Manager:
        break;
    }
    return StopOutcome::StillRunning;
  };

  auto begin = clock.now();
  while (true) {
    PortAnswer now = port_answer(target, port);
    if (now != PortAnswer::Manager && !owner_runs_on(port)) return settle(now);
    if (clock.now() - begin >= 15s) break;
    clock.sleep_for(400ms);
  }

  if (is_manager_up(port)) {
    std::string again = probe_host(locked_hostname().value_or("127.0.0.1"));
    post_shutdown_on(again, port);
    begin = clock.now();
    while (true) {
      if (!is_manager_up(port) && !owner_runs_on(port)) return settle(port_answer(target, port));
      if (clock.now() - begin >= 10s) break;
      clock.sleep_for(400ms);
    }
  }

  // Last resort: the termination signal, only to the process that wrote the lock.
  auto pid = locked_pid();
  if (!pid || !owner_runs_on(port)) return settle(port_answer(target, port));
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  // The manager closes its browsers before it exits; give it a few seconds.
  begin = clock.now();
  while (true) {
    clock.sleep_for(400ms);
    if (manager_gone(target, port) && !is_manager_up(port)) return settle(port_answer(target, port));
    if (clock.now() - begin >= 5s) return StopOutcome::StillRunning;
  }
}

StopOutcome stop_manager_outcome(uint16_t port) { return stop_manager_outcome(port, *core::system_clock()); }

bool stop_manager(uint16_t port, core::Clock& clock) { return stop_manager_outcome(port, clock) == StopOutcome::Stopped; }

bool stop_manager(uint16_t port) { return stop_manager(port, *core::system_clock()); }

}  // namespace manager_process
