/*
 * Supplies the low-level steps for running plugin services, in two groups. One knows a service
 * only by its TCP port: a port is picked, the service there is probed, and kill_port_owner runs ss
 * and lets port_owner_pids read from its text whom to signal. The other works on the child held in
 * a PluginEntry and does so under child_mu, so a liveness query and a kill cannot reap the same
 * process at once.
 */
#include "plugins/helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/random.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"

namespace plugins {

bool probe_healthy(uint16_t port) {
  net::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r.timeout = kProbeTimeout;
  r.connect_timeout = kProbeTimeout;
  r.no_proxy = true;
  auto out = net::perform(r);
  return out.ok() && out.value().status >= 200 && out.value().status <= 299;
}

core::Result<uint16_t> find_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close() may overwrite errno, so it is kept first.
    int err = errno;
    ::close(fd);
    return core::fail(std::strerror(err));
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(a.sin_port));
}

std::string gen_token() { return core::random_hex(24); }

std::vector<uint32_t> port_owner_pids(std::string_view ss_output, uint16_t port) {
  std::vector<uint32_t> pids;
  // The colon and the space pin the whole number: port 80 gives ":80 ", which ":8080 " does not
  // contain.
  const std::string needle = ":" + std::to_string(port) + " ";
  core::text::for_each_line(ss_output, [&](std::string_view line) {
    if (line.find(needle) == std::string_view::npos || line.find("pid=") == std::string_view::npos) return;
    for (size_t at = line.find("pid="); at != std::string_view::npos; at = line.find("pid=", at + 4)) {
      uint64_t v = 0;
      size_t i = at + 4, digits = 0;
      bool overflow = false;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        v = v * 10 + static_cast<uint64_t>(line[i] - '0');
        // Stopping at the first value above UINT32_MAX keeps v far from wrapping: 4294967296 is
        // dropped, not cut to 0.
        if (v > UINT32_MAX) overflow = true;
        if (overflow) break;
      }
      if (digits > 0 && !overflow) pids.push_back(static_cast<uint32_t>(v));
    }
  });
  return pids;
}

void kill_port_owner(uint16_t port) {
  core::process::Options o;
  o.argv = {"ss", "-ltnp"};
  auto out = core::process::run(o);
  if (!out.ok()) return;
  const std::string text = core::text::repair_utf8(out->out);
  const auto self = static_cast<uint32_t>(::getpid());
  for (uint32_t pid : port_owner_pids(text, port)) {
    // kill() with 0 would signal this process's whole group.
    if (pid <= 1 || pid == self) continue;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    std::this_thread::sleep_for(kPortOwnerGrace);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool child_alive(const PluginEntry& entry) {
  std::lock_guard g(entry.child_mu);
  if (!entry.child) return false;
  return !entry.child->try_wait().has_value();
}

void kill_child(PluginEntry& entry) {
  std::lock_guard g(entry.child_mu);
  if (!entry.child) return;
  // A reaped pid may already belong to another process, so the signal goes only to a child that
  // still runs.
  if (!entry.child->try_wait()) {
    ::kill(entry.child->pid(), SIGKILL);
    (void)entry.child->wait();
  }
  entry.child.reset();
}

std::string tail(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // With n = 2, "aéb" is 4 bytes and the cut at 2 falls inside é; it moves to 3 and gives "...b".
  size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "..." + std::string(text.substr(start));
}

}  // namespace plugins
