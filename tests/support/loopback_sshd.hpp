// Debian's OpenSSH server on 127.0.0.1 and a free port, unprivileged in its own folder: its
// own host key and configuration (password logins, no PAM), a test account with a fresh
// random password, and a folder of stand-ins first on the sessions' PATH: `systemctl`
// (starts the unit's ExecStart with its Environment lines, detached, and records what it
// passed), `loginctl` (records its call) and `base64` (exits with a chosen status on request).
// Needs root (the account and the server); `unavailable()` says why it cannot run. One
// fixture at a time on the machine: the account is shared, so the constructor takes a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace testing_support {

// A loopback port that was free a moment ago (bound by the system, then closed): nothing
// listens there until someone binds it.
uint16_t free_loopback_port();

class LoopbackSshd {
 public:
  static constexpr const char* kUser = "tolvane-sshtest";

  // Why no server can be started here, or none when it can.
  static std::optional<std::string> unavailable();

  LoopbackSshd();
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  std::filesystem::path user_home() const;
  std::filesystem::path stub_dir() const { return dir_ / "stubs"; }

  // New host keys and a restart on the same port.
  void regenerate_host_keys();
  // Runs a shell command as the test account (through su, not SSH); its output.
  std::string as_user(const std::string& command) const;
  // Makes the `systemctl` stand-in start nothing (the relay never comes up).
  void set_start_nothing(bool on);
  // Makes the `base64` stand-in exit with `code` (0: run the real one).
  void set_base64_exit(int code);
  // Makes `systemctl restart` wait (at most 20 s) until `release_restart` is called, after
  // writing the file `restart_waiting()` names.
  void hold_restart(bool on);
  std::filesystem::path restart_waiting() const { return dir_ / "restart-waiting"; }
  void release_restart();
  // The relay the `systemctl` stand-in started last: stopped.
  void stop_relay();

 private:
  void write_keys();
  void start();
  void stop();

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  uint16_t port_ = 0;
  std::string password_;
  std::optional<core::process::Child> sshd_;
};

}  // namespace testing_support
