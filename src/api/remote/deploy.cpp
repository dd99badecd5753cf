// POST /api/settings/bridge/deploy: installs the relay program on the user's server over SSH
// and switches the relay settings to it. Every outcome answers 200 with `ok`; the password
// is used for the SSH calls only and never stored, logged or answered.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "api/http/json_body.hpp"
#include "api/remote/common.hpp"
#include "api/remote/remote.hpp"
#include "core/blocking_pool.hpp"
#include "ssh_deploy/bridge_binary.hpp"
#include "ssh_deploy/deploy.hpp"

namespace api::remote {

using bridge_config::BridgeConfig;

namespace {

// A port member: a non-negative integer keeps its low 16 bits; anything else is absent.
uint16_t port_member(const Json& body, const char* key, uint16_t fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (it->is_number_unsigned()) return static_cast<uint16_t>(it->get<uint64_t>() & 0xffff);
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint16_t>(it->get<int64_t>() & 0xffff);
  return fallback;
}

core::Result<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return core::fail("read bridge binary: " + std::string(std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::fail("read bridge binary: " + std::string(std::strerror(errno)));
  return buf.str();
}

}  // namespace

Response bridge_deploy_post(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  if (!body.is_object()) body = Json::object();
  std::string host = string_member(body, "host").value_or("");
  std::string user = string_member(body, "ssh_user").value_or("");
  std::string password = string_member(body, "ssh_password").value_or("");
  uint16_t ssh_port = port_member(body, "ssh_port", 22);
  uint16_t bridge_port = port_member(body, "bridge_port", 8788);
  if (host.empty() || user.empty() || password.empty())
    return failed(200, "host, ssh_user and ssh_password are required");

  auto binary_path = ssh_deploy::resolve_bridge_binary();
  if (!binary_path.ok()) return failed(200, binary_path.error().message);
  auto binary = read_whole(*binary_path);
  if (!binary.ok()) return failed(200, binary.error().message);

  // The token the relay will run with: the stored one, else a new one.
  BridgeConfig before = BridgeConfig::load(st.app->data_dir());
  std::string token = before.remote.manager_token.empty() ? bridge_config::generate_token() : before.remote.manager_token;
  std::string service = before.remote.service.empty() ? "tolvane" : before.remote.service;

  ssh_deploy::DeployRequest dr;
  dr.ssh.host = host;
  dr.ssh.port = ssh_port;
  dr.ssh.user = user;
  dr.ssh.password = std::move(password);
  dr.bridge_port = bridge_port;
  dr.manager_token = token;
  dr.service = service;
  dr.binary = *binary;
  dr.clock = st.deploy_clock;

  // Minutes of SSH work on the blocking pool; the outcome comes back through `outcome`.
  auto outcome = std::make_shared<core::Result<ssh_deploy::DeployResult>>(core::fail("deployment did not run"));
  auto ran = core::blocking::run([outcome, &dr] {
    *outcome = ssh_deploy::deploy(dr);
    return std::string();
  });
  if (!ran.ok()) *outcome = core::fail("deployment failed: " + ran.error().message);

  // Applied to the settings as they stand now, so changes made during the deployment
  // (share keys, grants, the device name) are kept.
  auto apply = [&](BridgeConfig& c) {
    c.mode = "remote";
    c.remote.host = host;
    c.remote.ssh_user = user;
    c.remote.ssh_port = ssh_port;
    c.remote.bridge_port = bridge_port;
    c.remote.manager_token = token;
    c.tolvane.enabled = false;
    c.remote.deployed = outcome->ok();
    c.remote.last_error = outcome->ok() ? std::string() : outcome->error().message;
  };
  if (!outcome->ok()) {
    (void)bridge_config::update(st.app->data_dir(), [&](BridgeConfig& c) {
      apply(c);
      return true;
    });
    return failed(200, outcome->error().message);
  }
  update_and_wake(st, apply);
  Json out = Json::object();
  out["ok"] = true;
  out["result"] = (*outcome)->to_json();
  return Response::json(200, out);
}

}  // namespace api::remote
