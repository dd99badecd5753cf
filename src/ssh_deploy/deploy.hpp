// The deployment of the relay program to a Linux server over SSH: an install script writes
// the systemd unit (a system service for root, a user service otherwise) and reports where
// the binary goes, the binary is uploaded, the service restarted and the relay's health
// check polled from the server itself. Every step opens its own SSH connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "ssh_deploy/ssh.hpp"

namespace ssh_deploy {

struct DeployResult {
  std::string host;
  uint16_t port = 0;  // the relay's port
  std::string bridge_url;
  std::string entry_url;
  std::string message = "bridge deployed and healthy";
  std::string binary_source = "bundled";

  core::json::Json to_json() const;  // with "ok": true first
};

struct DeployRequest {
  SshTarget ssh;
  uint16_t bridge_port = 8788;
  std::string manager_token;
  std::string service;
  std::string_view binary;  // the relay program's bytes
  // The clock of the pauses between health checks.
  std::shared_ptr<core::Clock> clock = core::system_clock();
};

inline constexpr int kHealthAttempts = 20;
inline constexpr auto kHealthPause = std::chrono::seconds(3);

// The install script sent on the shell's standard input; the token and the service name
// must hold no line break (checked by `deploy`).
std::string install_script(uint16_t bridge_port, const std::string& manager_token, const std::string& service);

// Where the script said the binary goes and whether the service is a system one; the
// defaults ("/opt/zelm-bridge", system) when it printed neither line.
struct InstallReport {
  std::string bin_dir = "/opt/zelm-bridge";
  bool system = true;
};
InstallReport read_install_report(std::string_view output);

core::Result<DeployResult> deploy(const DeployRequest& req);

}  // namespace ssh_deploy
