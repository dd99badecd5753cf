#include "ssh_deploy/ssh.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/base64.hpp"
#include "core/unicode.hpp"

namespace ssh_deploy {

namespace {

using Clock = core::Clock;

// Handshake and authentication steps wait at least this long for the server's packets, so a
// short command time-out does not cut off the key exchange of a busy machine.
constexpr long kHandshakeFloorSecs = 10;
constexpr auto kUploadInactivity = std::chrono::seconds(300);
constexpr auto kUploadExitWait = std::chrono::seconds(120);
constexpr int kPollSliceMs = 50;
constexpr size_t kWriteChunk = size_t{256} << 10;

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::string error_of(ssh_session s) { return ssh_get_error(s); }

// One connection: freed (without a disconnect message) unless `disconnect` ran first.
struct Session {
  ssh_session s = ssh_new();
  ~Session() {
    if (s) ssh_free(s);
  }
  // The orderly end after a finished job; its outcome is not looked at.
  void disconnect() {
    if (s) ssh_disconnect(s);
  }
};

// What the channel has delivered, gathered by the library's callbacks in arrival order.
struct ChannelEvents {
  std::string output;
  bool closed = false;
  bool eof = false;
  std::optional<uint32_t> exit_status;
  Clock::time_point last_traffic{};
  const Clock* clock = nullptr;

  void touched() { last_traffic = clock->now(); }
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int /*is_stderr*/, void* user) {
  auto* ev = static_cast<ChannelEvents*>(user);
  ev->output.append(static_cast<const char*>(data), len);
  ev->touched();
  return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
  auto* ev = static_cast<ChannelEvents*>(user);
  ev->eof = true;
  ev->touched();
}
void on_close(ssh_session, ssh_channel, void* user) {
  auto* ev = static_cast<ChannelEvents*>(user);
  ev->closed = true;
  ev->touched();
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* ev = static_cast<ChannelEvents*>(user);
  ev->exit_status = static_cast<uint32_t>(status);
  ev->touched();
}
void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* user) {
  static_cast<ChannelEvents*>(user)->touched();
}

// A connected, authenticated session with one open session channel whose messages land in
// `events`.
struct Job {
  Session conn;
  ssh_channel channel = nullptr;
  ChannelEvents events;
  ssh_channel_callbacks_struct callbacks{};
  ssh_event loop = nullptr;

  ~Job() {
    if (loop) ssh_event_free(loop);
    if (channel) ssh_channel_free(channel);
  }

  // The orderly end after a finished job: the channel goes first, since the library frees
  // what is left of it at the disconnect.
  void disconnect() {
    if (loop) ssh_event_free(loop), loop = nullptr;
    if (channel) ssh_channel_free(channel), channel = nullptr;
    conn.disconnect();
  }

  // Handles the packets that arrive within one slice; false once the session has ended.
  bool pump() {
    if (!ssh_is_connected(conn.s)) return false;
    if (ssh_event_dopoll(loop, kPollSliceMs) == SSH_ERROR) return false;
    return ssh_is_connected(conn.s) != 0;
  }
};

core::Result<std::unique_ptr<Job>> open_job(const SshTarget& t, uint64_t inactivity_secs) {
  auto job = std::make_unique<Job>();
  ssh_session s = job->conn.s;
  if (!s) return core::fail("SSH connect failed: out of memory");
  job->events.clock = t.clock.get();

  int verbosity = SSH_LOG_NOLOG;
  long wait_secs = std::max<long>(kHandshakeFloorSecs, static_cast<long>(std::min<uint64_t>(inactivity_secs, 86400)));
  unsigned int port = t.port;
  int no = 0;
  std::filesystem::path ssh_dir = home_dir() / ".ssh";
  std::string known = (ssh_dir / "known_hosts").string();
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the user's ~/.ssh/config does not apply
  ssh_options_set(s, SSH_OPTIONS_HOST, t.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, t.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &wait_secs);
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

  if (ssh_connect(s) != SSH_OK) return core::fail("SSH connect failed: " + error_of(s));
  if (std::string refused = SshClient(t.host, t.port).check_host_key(s); !refused.empty())
    return core::fail("SSH connect failed: " + refused);

  int auth = ssh_userauth_password(s, nullptr, t.password.c_str());
  if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) return core::fail("SSH password authentication rejected");
  if (auth != SSH_AUTH_SUCCESS) return core::fail("SSH auth failed: " + error_of(s));

  job->channel = ssh_channel_new(s);
  if (!job->channel) return core::fail("open channel: " + error_of(s));
  if (ssh_channel_open_session(job->channel) != SSH_OK) return core::fail("open channel: " + error_of(s));

  auto& cb = job->callbacks;
  cb.userdata = &job->events;
  cb.channel_data_function = on_data;
  cb.channel_eof_function = on_eof;
  cb.channel_close_function = on_close;
  cb.channel_exit_status_function = on_exit_status;
  cb.channel_exit_signal_function = on_exit_signal;
  ssh_callbacks_init(&cb);
  if (ssh_set_channel_callbacks(job->channel, &cb) != SSH_OK) return core::fail("open channel: " + error_of(s));
  job->loop = ssh_event_new();
  if (!job->loop || ssh_event_add_session(job->loop, s) != SSH_OK) return core::fail("open channel: " + error_of(s));
  job->events.touched();
  return job;
}

// Reads the channel's messages until the server closes it, the session ends or nothing has
// passed for `inactivity`.
void drain_until_closed(Job& job, Clock::duration inactivity) {
  const Clock& clock = *job.events.clock;
  while (!job.events.closed) {
    if (!job.pump()) break;
    if (clock.now() - job.events.last_traffic >= inactivity) break;
  }
}

core::Status write_all(Job& job, std::string_view text, const char* what) {
  while (!text.empty()) {
    size_t n = std::min(text.size(), kWriteChunk);
    int wrote = ssh_channel_write(job.channel, text.data(), static_cast<uint32_t>(n));
    if (wrote == SSH_ERROR) return core::fail(std::string(what) + error_of(job.conn.s));
    text.remove_prefix(static_cast<size_t>(wrote));
    job.events.touched();
  }
  return {};
}

}  // namespace

std::filesystem::path SshClient::known_hosts_path() {
  std::filesystem::path dir = home_dir() / ".ssh";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  return dir / "known_hosts";
}

std::string SshClient::check_host_key(ssh_session_struct* session) const {
  (void)known_hosts_path();  // makes ~/.ssh when missing, so a first contact can be recorded
  std::string where = port_ == 22 ? host_ : "[" + host_ + "]:" + std::to_string(port_);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return "";
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (ssh_session_update_known_hosts(session) != SSH_OK)
        return "could not record the host key of " + where + ": " + ssh_get_error(session);
      return "";
    case SSH_KNOWN_HOSTS_CHANGED:
      return "the host key of " + where + " differs from the key recorded in known_hosts";
    case SSH_KNOWN_HOSTS_OTHER:
      return "the host key of " + where + " is of another type than the key recorded in known_hosts";
    default:
      return std::string("could not check the host key of ") + where + ": " + ssh_get_error(session);
  }
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

core::Result<std::string> ssh_exec_input(const SshTarget& target, const std::string& command, std::string_view input,
                                         uint64_t timeout_secs) {
  auto opened = open_job(target, timeout_secs);
  if (!opened.ok()) return std::move(opened).error();
  Job& job = **opened;
  if (ssh_channel_request_exec(job.channel, command.c_str()) != SSH_OK)
    return core::fail("exec failed: " + error_of(job.conn.s));
  auto inactivity = std::chrono::seconds(std::min<uint64_t>(timeout_secs, 86400 * 365));
  if (!input.empty()) {
    // A failed write means the session has gone: what came so far is the result.
    (void)write_all(job, input, "");
  }
  if (!job.events.closed && ssh_is_connected(job.conn.s)) ssh_channel_send_eof(job.channel);
  drain_until_closed(job, inactivity);
  job.disconnect();
  return core::text::repair_utf8(job.events.output);
}

core::Result<std::string> ssh_exec(const SshTarget& target, const std::string& command, uint64_t timeout_secs) {
  return ssh_exec_input(target, command, {}, timeout_secs);
}

core::Result<void> ssh_upload(const SshTarget& target, const std::string& remote_path, std::string_view content) {
  auto opened = open_job(target, static_cast<uint64_t>(kUploadInactivity.count()));
  if (!opened.ok()) return std::move(opened).error();
  Job& job = **opened;
  // Written beside the path and renamed over it: a program running from the path (a relay
  // that is being replaced) cannot be truncated in place, and a broken upload leaves the
  // previous file whole.
  std::string q = shell_single_quote(remote_path);
  std::string part = shell_single_quote(remote_path + ".part");
  std::string command = "base64 -d > " + part + " && chmod 755 " + part + " && mv -f " + part + " " + q;
  if (ssh_channel_request_exec(job.channel, command.c_str()) != SSH_OK)
    return core::fail("upload exec failed: " + error_of(job.conn.s));
  // The library handles the incoming messages (the exit status among them) while a write
  // waits for window space, so the status is never lost behind a full channel.
  std::string encoded = core::base64_encode(content);
  if (auto w = write_all(job, encoded, "upload write failed: "); !w.ok()) return w;
  if (ssh_channel_send_eof(job.channel) != SSH_OK) return core::fail("upload shutdown failed: " + error_of(job.conn.s));

  const Clock& clock = *target.clock;
  auto deadline = clock.now() + kUploadExitWait;
  while (!job.events.exit_status && !job.events.closed) {
    if (clock.now() >= deadline) return core::fail("upload timed out waiting for remote exit");
    if (!job.pump()) break;
  }
  if (!job.events.exit_status) return core::fail("upload did not report completion");
  if (*job.events.exit_status != 0) return core::fail("upload exited " + std::to_string(*job.events.exit_status));
  job.disconnect();
  return {};
}

}  // namespace ssh_deploy
