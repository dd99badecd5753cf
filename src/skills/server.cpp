/*
 * Finds or starts the server of a skill and returns its base URL. ensure_server is the way in: it
 * takes the skill's start lock, reads the record afresh and hands over to the built-in or the
 * external start. An external start picks a port, spawns the program with its output going to a
 * log, records port, process id and child in the manager, then probes until the server answers or
 * gives up and ends it. That shared record is how a later call recognizes a running server. The
 * boot path sends background tasks through the same function, so they and calls on demand wait for
 * each other.
 */
#include "skills/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/background.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"

namespace skills::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string base_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Only a 2xx answer to the base URL counts, so an external server has to serve its root path; a
// 404 there reads as not ready. The proxy is bypassed because the address is on the loopback
// interface.
bool healthy(const std::string& url, std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = url;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.no_proxy = true;
  auto r = net::perform(req);
  return r.ok() && r.value().status >= 200 && r.value().status <= 299;
}

core::Result<std::optional<std::string>> start_builtin(const std::shared_ptr<SkillManager>& m,
                                                       const types::Skill& skill) {
  auto url = embedded::start(skill);
  if (!url.ok()) return core::Error(url.error());
  // The port is recorded again from the URL, also for a server that already ran.
  const std::string& u = url.value();
  const std::string tail = u.substr(u.rfind(':') + 1);
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long port = std::strtoul(tail.c_str(), &end, 10);
  // The digit test refuses the sign or leading blank that strtoul would accept, and the end test
  // refuses trailing text such as "8123/". When a test fails, the URL is still returned but no
  // port is recorded.
  if (!tail.empty() && end && *end == '\0' && errno == 0 && port <= 65535 && std::isdigit(tail[0]))
    m->set_server(skill.name, static_cast<uint16_t>(port), std::nullopt);
  return std::optional<std::string>(u);
}

core::Result<std::optional<std::string>> start_external(const std::shared_ptr<SkillManager>& m,
                                                        const std::string& name, const types::Skill& skill) {
  // The caller holds the start lock, so this record is current. A port alone is not enough for
  // reuse: it may come from an earlier run, so a live child of this process is needed too.
  if (skill.server_pid && m->child_alive(name) && skill.state.port != 0)
    return std::optional<std::string>(base_url(skill.state.port));
  if (m->shutting_down())
    return core::fail("Skill '" + name + "' server was not started: the manager is shutting down");
  // A recorded port is used again, which keeps the skill's address the same over restarts; 0 means
  // that none is recorded.
  uint16_t port = skill.state.port;
  if (port == 0) {
    auto free = find_free_port();
    if (!free.ok()) return core::Error(free.error());
    port = free.value();
  }
  std::string interpreter;
  if (skill.env == "node") {
    interpreter = "node";
  } else {
    std::error_code ec;
    interpreter = fs::exists(skill.venv_python(), ec) ? core::text::repair_utf8(skill.venv_python().native()) : "python3";
  }
  const std::string entry = core::text::repair_utf8(skill.server_entry->native());
  const fs::path log_path = skill.dir / "server.log";

  core::process::Options opts;
  opts.argv = {interpreter, entry, "--port", std::to_string(port), "--dir", skill.dir.string()};
  opts.cwd = skill.dir;
  opts.in = core::process::Stdio::Null;
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int out_fd = -1;
  if (log_fd >= 0) {
    // The duplicate refers to the same open file, so standard output and standard error append to
    // one log. Without a log file the server still starts, with its output discarded.
    out_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
    if (out_fd < 0) {
      // The message is taken before close, which may change errno.
      std::string err = std::strerror(errno);
      ::close(log_fd);
      return core::fail(err);
    }
    opts.out_fd = out_fd;
    opts.err_fd = log_fd;
  } else {
    opts.out = core::process::Stdio::Null;
    opts.err = core::process::Stdio::Null;
  }
  // The child gets the program's environment through the one spawn path, which withholds
  // the server password and the registered secrets as from every child.
  auto child = core::process::spawn(opts);
  // The child has its own copies by now. Closing ours before the result is checked covers the
  // failed spawn as well.
  if (out_fd >= 0) ::close(out_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (!child.ok())
    return core::fail("Failed to start skill '" + name + "' server (" + interpreter + " " + entry +
                      "): " + child.error().message);
  // The process id has to be read before the next line moves the child into the manager.
  m->set_server(name, port, static_cast<uint32_t>(child.value().pid()));
  m->store_child(name, std::move(child.value()));

  const std::string url = base_url(port);
  const auto deadline = Clock::now() + kExternalHealthWait;
  bool ready = false;
  // A child that exits early, or that store_child ended during a shutdown, stops the wait at once.
  // With probes that fail immediately, 15 s and a pause of 250 ms allow about 60 attempts.
  while (Clock::now() < deadline && m->child_alive(name)) {
    if (healthy(url, kExternalHealthWait)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(kExternalProbePause);
  }
  if (ready) return std::optional<std::string>(url);
  // The process id is cleared while the port is passed on again, so the next attempt uses the same
  // address.
  m->set_server(name, port, std::nullopt);
  m->kill_child(name);
  return core::fail("Skill '" + name + "' server at " + url + " did not become healthy within 15s. Check the log at " +
                    log_path.string());
}

}  // namespace

// Binding to port 0 makes the system choose a free port, and getsockname reads back which one. The
// socket is closed before returning because the skill's server has to bind the port itself.
core::Result<uint16_t> find_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return core::fail(err);
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

core::Result<std::optional<std::string>> ensure_server(const std::shared_ptr<SkillManager>& m,
                                                       const std::string& name) {
  // Unknown names are turned away before start_lock is asked for a lock in their name.
  if (!m->get(name)) return core::fail("Skill '" + name + "' not found.");
  // One start at a time per skill: a call that overlaps another waits, then finds the
  // server the first one started.
  auto lock = m->start_lock(name);
  std::lock_guard g(*lock);
  // The record is read again under the lock, since the first start may have set the port and
  // process id while this call waited.
  auto skill = m->get(name);
  if (!skill) return core::fail("Skill '" + name + "' not found.");
  if (!embedded::endpoint_names(*skill).empty()) return start_builtin(m, *skill);
  // Having no server is a success without a URL, which callers must tell apart from a failed
  // start.
  if (!skill->interactive || !skill->server_entry) return std::optional<std::string>();
  return start_external(m, name, *skill);
}

void spawn_boot_servers(const std::shared_ptr<SkillManager>& m) {
  // The loop runs over a copy of the records and returns without waiting for any start. Skills
  // with built-in endpoints start whatever their status.
  for (const auto& s : m->snapshot()) {
    const bool builtin = !embedded::endpoint_names(s).empty();
    if (!builtin && !(s.interactive && s.server_entry && s.state.status == "installed")) continue;
    // The task outlives this loop, so it holds its own reference to the manager and a copy of the
    // name.
    core::background::spawn([m, name = s.name, builtin] {
      auto r = ensure_server(m, name);
      if (!r.ok())
        std::fprintf(stderr, "[skills] boot server '%s' failed: %s\n", name.c_str(), r.error().message.c_str());
      else if (r.value())
        std::fprintf(stderr, "[skills] boot server '%s' (%s) up at %s\n", name.c_str(), builtin ? "builtin" : "external",
                     r.value()->c_str());
    });
  }
}

}  // namespace skills::server
