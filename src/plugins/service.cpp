// The start of plugin services: a child process for "node", "python" and "binary" plugins,
// the embedded runtime for "quickjs" ones, each on a loopback port remembered in the state
// file, with a fresh token per start, the takeover of a stale holder of that port and a
// bounded wait for the service to answer "/".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app_state/plugin_host.hpp"
#include "net/http.hpp"
#include "plugins/helpers.hpp"
#include "plugins/manager.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "tools/platform.hpp"

namespace plugins::manager {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kTakeoverProbes = 20;
constexpr auto kProbePause = 250ms;
constexpr auto kHealthWait = 20s;
// The same wait as kHealthWait, as a plain number for the error text; the two must change
// together.
constexpr int kHealthWaitSeconds = 20;

std::string base_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Probes until the port falls silent: at most 20 probes, 250 ms after each one that answered.
void wait_until_silent(uint16_t port) {
  for (int i = 0; i < kTakeoverProbes; ++i) {
    if (!probe_healthy(port)) return;
    std::this_thread::sleep_for(kProbePause);
  }
}

// Whether a listener can be bound on 127.0.0.1:port right now (it is closed again at once).
bool port_bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // SO_REUSEADDR is not set, so on Linux a port whose old connections are still in TIME_WAIT also
  // counts as taken.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` runs in `folder`. Every plugin child is started in its plugin folder,
// so a remembered pid whose process works elsewhere (the number was reused after a reboot or
// by another program) is not the plugin's and must not be signalled.
bool runs_in_folder(uint32_t pid, const fs::path& folder) {
  std::error_code ec;
  // The read fails when the process is gone or may not be inspected; both count as not running
  // here.
  fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return false;
  // The kernel's link holds the real path, so a folder reached through a symlink must be resolved
  // too or it would never match.
  fs::path want = fs::weakly_canonical(folder, ec);
  if (ec) want = folder;
  return cwd == want;
}

struct Program {
  std::string program;
  std::vector<std::string> leading;
};

// For the interpreters the entry script has to precede --port and --dir, or they would be read as
// the interpreter's own options. A binary is its own program. Any other runtime gives nullopt,
// which start_process turns into an error.
std::optional<Program> program_for(const std::string& runtime, const std::string& entry_path) {
  if (runtime == "node") return Program{"node", {entry_path}};
  if (runtime == "python") return Program{"python3", {entry_path}};
  if (runtime == "binary") return Program{entry_path, {}};
  return std::nullopt;
}

}  // namespace

// Gives the plugin its own mutex, made on first use. The map's lock is held only for this lookup,
// so a slow start of one plugin does not hold up another.
std::shared_ptr<std::mutex> PluginManager::start_lock(const std::string& name) {
  std::lock_guard g(start_locks_mu_);
  auto& slot = start_locks_[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Starts of one plugin run one after another: a second caller waits, then finds the service the
// first one started and gets its address instead of starting another.
core::Result<std::string> PluginManager::ensure_started(std::string_view name) {
  auto e = get(name);
  if (!e) return core::fail("plugin '" + std::string(name) + "' not found");
  if (e->manifest.runtime == "none" || e->manifest.entry.empty())
    return core::fail("plugin '" + std::string(name) + "' has no service (runtime = none)");
  auto lock = start_lock(e->manifest.name);
  std::lock_guard serial(*lock);
  return e->manifest.runtime == "quickjs" ? start_embedded(e) : start_process(e);
}

// Settles on a port in stages, where `p` falling to 0 means the remembered one is given up. If
// 5000 is remembered and its holder survives the kill, `p` becomes 0 and a free port is looked up.
core::Result<std::string> PluginManager::start_embedded(const std::shared_ptr<PluginEntry>& e) {
  const std::string& name = e->manifest.name;
  uint16_t p = e->state_copy().port;
  // An answer on the port is not enough, since another process could give it; the runtime must
  // also be running here.
  if (p != 0 && quickjs::running(name) && probe_healthy(p)) return base_url(p);

  if (quickjs::running(name)) {
    if (auto b = quickjs::bound_port(name))
      std::fprintf(stderr, "[plugins] '%s' runtime on stale port %u (persisted %u) — restarting\n", name.c_str(),
                   unsigned{*b}, unsigned{p});
    quickjs::stop(name);
  }
  // The plugin's own runtime was stopped above, so whoever still answers is treated as a stale
  // holder.
  if (p != 0 && probe_healthy(p)) {
    kill_port_owner(p);
    wait_until_silent(p);
    if (probe_healthy(p)) {
      std::fprintf(stderr, "[plugins] port %u holder survived kill — '%s' moves to a fresh port\n", unsigned{p},
                   name.c_str());
      p = 0;
    }
  }
  // A silent port can still be taken, for example by a process that listens but no longer answers;
  // only a trial bind shows that.
  if (p != 0 && !probe_healthy(p) && !port_bindable(p)) {
    std::fprintf(stderr, "[plugins] port %u held by a dead holder — '%s' moves to a fresh port\n", unsigned{p},
                 name.c_str());
    p = 0;
  }
  if (p == 0) {
    auto free = find_free_port();
    if (!free) return core::fail(free.error().message);
    p = *free;
  }
  const std::string token = gen_token();
  {
    std::lock_guard g(e->token_mu);
    e->token = token;
  }
  {
    std::lock_guard g(e->state_mu);
    e->state.port = p;
    // The embedded runtime has no process of its own, so a pid left by an earlier child must not
    // stay.
    e->state.pid.reset();
  }
  save_state();

  quickjs::StartArgs args;
  args.name = name;
  args.folder = e->manifest.dir;
  args.entry = e->manifest.entry;
  args.port = p;
  args.token = token;
  args.host_url = app_state::plugin_host_url();
  args.data_dir = data_dir_;
  if (auto st = quickjs::start(args); !st.ok()) return core::fail(st.error().message);

  // The port the runtime reports replaces the requested one, both in the state and in the returned
  // address, so the next start probes the right place.
  if (auto b = quickjs::bound_port(name)) {
    p = *b;
    {
      std::lock_guard g(e->state_mu);
      e->state.port = p;
    }
    save_state();
  }
  {
    std::lock_guard g(e->state_mu);
    e->state.last_error.clear();
  }
  save_state();
  return base_url(p);
}

core::Result<std::string> PluginManager::start_process(const std::shared_ptr<PluginEntry>& e) {
  // The service token reaches only the plugin it was issued to, never other children.
  core::process::add_scrubbed_env_name("ZELM_PLUGIN_TOKEN");
  const PluginManifest& m = e->manifest;
  const std::string& name = m.name;
  const PersistedState now = e->state_copy();
  // A start that never became healthy kills its child at the end, so one still alive here counts
  // as started and is not probed again.
  if (now.port != 0 && child_alive(*e)) return base_url(now.port);

  if (now.port != 0 && probe_healthy(now.port)) {
    bool none_held;
    {
      std::lock_guard g(e->child_mu);
      none_held = !e->child.has_value();
    }
    if (none_held) {
      std::fprintf(stderr, "[plugins] taking over stale service '%s' (orphan on port %u)\n", name.c_str(),
                   unsigned{now.port});
      // The remembered process goes first, with its whole tree; killing the port's owner
      // afterwards also covers a missing or reused pid.
      if (now.pid && runs_in_folder(*now.pid, m.dir)) platform::kill_pid_tree(static_cast<pid_t>(*now.pid));
      kill_port_owner(now.port);
      wait_until_silent(now.port);
      std::lock_guard g(e->state_mu);
      e->state.pid.reset();
    }
  }

  if (!now.setup_done)
    if (auto s = setup(name); !s.ok()) return core::fail(s.error().message);

  uint16_t port = now.port;
  if (port == 0) {
    auto free = find_free_port();
    if (!free) return core::fail(free.error().message);
    port = *free;
  }
  std::string token = gen_token();
  const fs::path entry_path = m.dir / m.entry;  // an absolute entry replaces the folder
  auto prog = program_for(m.runtime, entry_path.string());
  if (!prog) return core::fail("unsupported plugin runtime '" + m.runtime + "'");

  core::process::Options o;
  o.argv.push_back(prog->program);
  for (auto& a : prog->leading) o.argv.push_back(a);
  o.argv.insert(o.argv.end(), {"--port", std::to_string(port), "--dir", m.dir.string()});
  o.cwd = m.dir;
  o.env_set = {{"ZELM_PLUGIN_NAME", name},
               {"ZELM_PLUGIN_PORT", std::to_string(port)},
               {"ZELM_PLUGIN_DIR", m.dir.string()},
               {"ZELM_DATA_DIR", data_dir_.string()},
               {"ZELM_HOST_URL", app_state::plugin_host_url()},
               {"ZELM_PLUGIN_TOKEN", token}};
  o.in = core::process::Stdio::Null;
  const fs::path log_path = m.dir / "service.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  int log_dup = -1;
  // A log that cannot be opened does not stop the start; the output is discarded instead.
  if (log_fd < 0) {
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
  } else {
    // The duplicate shares the open file, so both output streams append to one log.
    log_dup = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
    if (log_dup < 0) {
      // The error text is taken before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(log_fd);
      return core::fail(why);
    }
    o.out_fd = log_dup;
    o.err_fd = log_fd;
  }
  auto child = core::process::spawn(o);
  // This process's copies are closed before the result is looked at, so a failed spawn releases
  // them too.
  if (log_fd >= 0) ::close(log_fd);
  if (log_dup >= 0) ::close(log_dup);
  if (!child)
    return core::fail("failed to start plugin '" + name + "' (" + prog->program + " " + m.entry +
                      "): " + child.error().message);

  // The pid is read before the child is moved into the entry.
  const auto pid = static_cast<uint32_t>(child->pid());
  {
    std::lock_guard g(e->child_mu);
    e->child.emplace(std::move(*child));
  }
  {
    std::lock_guard g(e->token_mu);
    e->token = token;
  }
  {
    std::lock_guard g(e->state_mu);
    e->state.port = port;
    e->state.pid = pid;
  }
  // Saved before the health wait: if this process ends during it, the next one finds the port and
  // pid of the orphan to take over.
  save_state();

  const std::string url = base_url(port);
  net::Request health;
  health.url = url + "/";
  health.timeout = kHealthWait;
  health.connect_timeout = kHealthWait;
  health.no_proxy = true;
  bool healthy = false;
  // The deadline is tested before each request; one begun just before it may run its own 20 s.
  const auto deadline = std::chrono::steady_clock::now() + kHealthWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has exited cannot become healthy, so the wait ends early and takes the same
    // failure path as a timeout.
    if (!child_alive(*e)) break;
    auto r = net::perform(health);
    // Only a 2xx answer counts; a 404 or 503 on "/" keeps the loop polling.
    if (r.ok() && r.value().status >= 200 && r.value().status <= 299) {
      healthy = true;
      break;
    }
    std::this_thread::sleep_for(kProbePause);
  }
  if (healthy) {
    {
      std::lock_guard g(e->state_mu);
      e->state.last_error.clear();
    }
    save_state();
    std::fprintf(stdout, "[plugins] started '%s' on %s\n", name.c_str(), url.c_str());
    std::fflush(stdout);
    return url;
  }
  kill_child(*e);
  const std::string why = "service did not become healthy within " + std::to_string(kHealthWaitSeconds) +
                          "s (see " + log_path.string() + ")";
  {
    std::lock_guard g(e->state_mu);
    // Only the pid is cleared; the port stays, so the next attempt uses the same one.
    e->state.pid.reset();
    e->state.last_error = why;
  }
  save_state();
  return core::fail(why);
}

}  // namespace plugins::manager
