// The SSH layer under the relay deployment: every call opens its own connection, checks the
// server's host key against the user's known_hosts (accept-new), authenticates with the
// password, runs one job on one session channel and closes the connection. Calls block; the
// deployment runs them on the blocking pool. The password goes into the authentication
// request and nowhere else, and the client library's own logging stays off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

struct ssh_session_struct;

namespace ssh_deploy {

// Where and as whom a call connects. Lent for the length of one call.
struct SshTarget {
  std::string host;  // used unchanged
  uint16_t port = 22;
  std::string user;
  std::string password;
  // The clock of the inactivity time-outs and of the upload's wait for the exit status.
  std::shared_ptr<core::Clock> clock = core::system_clock();
};

// The host-key decision of one connection: OpenSSH's accept-new policy against the user's
// known_hosts file, keyed by host and port ("[host]:port" for ports other than 22).
class SshClient {
 public:
  SshClient(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  // The known_hosts file the check reads and extends: ~/.ssh/known_hosts of $HOME (else of
  // the account's home folder); ~/.ssh is made 0700 when missing.
  static std::filesystem::path known_hosts_path();
  // Empty when the key of the connected session is trusted (a first contact records it),
  // else the reason it is not.
  std::string check_host_key(ssh_session_struct* session) const;

 private:
  std::string host_;
  uint16_t port_;
};

// Runs `command` and returns everything it wrote to standard output and standard error, in
// arrival order (invalid UTF-8 replaced). The exit status is not looked at; a session that
// ends (the inactivity time-out of `timeout_secs` included) returns what came so far.
core::Result<std::string> ssh_exec(const SshTarget& target, const std::string& command, uint64_t timeout_secs);
// The same, with `input` written to the command's standard input, followed by end-of-file.
core::Result<std::string> ssh_exec_input(const SshTarget& target, const std::string& command, std::string_view input,
                                         uint64_t timeout_secs);

// Writes `content` to `remote_path` on the server (Base64 through `base64 -d` into a sibling
// "<path>.part", mode 755, then renamed over the path). Success only when the remote command
// reports exit status 0.
core::Result<void> ssh_upload(const SshTarget& target, const std::string& remote_path, std::string_view content);

// `text` in single quotes for a POSIX shell, each single quote written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace ssh_deploy
