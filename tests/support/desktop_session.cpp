/*
 * Starts a virtual X server, then a D-Bus session bus tied to its display, and runs programs
 * against the two. Each helper announces itself with one line on its stdout pipe, which read_line
 * picks up under a deadline. The session is handed over after both have answered, and the
 * destructor takes the pair down in reverse order.
 */
#include "desktop_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

// Reads byte by byte so that nothing after the newline is taken from fd. A line cut off by end of
// stream is dropped, and a timeout of 0 returns nullopt without reading.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check, which decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<std::string> DesktopSession::start(std::optional<DesktopSession>& session, bool end_with_last_client) {
  for (const char* prog : {"Xvfb", "dbus-run-session", "xdotool", "xwininfo"}) {
    if (core::process::find_program(prog).empty()) return std::string(prog) + " is not installed";
  }
  // A return before the emplace destroys s, so its destructor stops whichever child was already
  // stored in it.
  DesktopSession s;
  // -displayfd: Xvfb picks a free display number itself and writes it to our pipe.
  core::process::Options x;
  x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  if (end_with_last_client) x.argv.push_back("-terminate");
  x.out = core::process::Stdio::Pipe;
  x.err = core::process::Stdio::Null;
  auto xc = core::process::spawn(x);
  if (!xc) return "Xvfb did not start: " + xc.error().message;
  s.xvfb_ = std::move(*xc);
  auto num = read_line(s.xvfb_.stdout_fd(), 10000);
  if (!num || num->empty()) return std::string("Xvfb reported no display number");
  s.display_ = ":" + *num;

  // The bus lives as long as `cat` waits on our pipe.
  core::process::Options b;
  // The exec puts cat in the shell's place, so closing the child's stdin ends the command and,
  // with it, dbus-run-session.
  b.argv = {"dbus-run-session", "--", "sh", "-c", "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"};
  b.in = core::process::Stdio::Pipe;
  b.out = core::process::Stdio::Pipe;
  b.err = core::process::Stdio::Null;
  b.env_set = {{"DISPLAY", s.display_}};
  auto bc = core::process::spawn(b);
  if (!bc) return "dbus-run-session did not start: " + bc.error().message;
  s.bus_child_ = std::move(*bc);
  auto addr = read_line(s.bus_child_.stdout_fd(), 10000);
  if (!addr || addr->empty()) return std::string("dbus-run-session reported no bus address");
  s.bus_ = *addr;
  session.emplace(std::move(s));
  return std::nullopt;
}

DesktopSession::~DesktopSession() {
  if (bus_child_.pid() > 0) {
    // Ending `cat` lets dbus-run-session stop and reap its bus itself.
    bus_child_.close_stdin();
    // Polls every 10 ms for up to five seconds; a bus still running then gets SIGTERM, so that the
    // blocking wait below can finish.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bus_child_.try_wait() && std::chrono::steady_clock::now() < deadline) {
      ::usleep(10000);
    }
    if (!bus_child_.try_wait()) bus_child_.kill_group(SIGTERM);
    (void)bus_child_.wait();
  }
  if (xvfb_.pid() > 0) {
    xvfb_.kill_group(SIGTERM);
    (void)xvfb_.wait();
  }
}

std::vector<std::pair<std::string, std::string>> DesktopSession::env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}};
}

core::process::Output DesktopSession::run(std::vector<std::string> argv) const {
  core::process::Options o;
  o.argv = std::move(argv);
  o.env_set = env();
  core::process::RunLimits lim;
  lim.timeout = std::chrono::seconds(10);
  auto r = core::process::run(o, lim);
  // A failed run is folded into an Output with the message in err, so callers handle one result
  // type.
  if (!r) {
    core::process::Output out;
    out.err = r.error().message;
    return out;
  }
  return *r;
}

}  // namespace testing_support
