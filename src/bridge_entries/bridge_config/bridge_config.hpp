// The relay settings of this installation (config/bridge.json), its identity
// (config/system.json) and the two token primitives the relay features share. Nothing stays in
// memory: every user loads the record, changes it and saves it whole, and every such change
// goes through `update`, which holds one process-wide lock around the load, the change and
// the save (and around the first creation of the identity), so two writers never lose each
// other's changes. bridge.json holds manager tokens, the share key and the share's API secret:
// it is written owner-only, and a wider existing file is narrowed when it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace bridge_config {

using core::json::Json;

// The self-hosted relay that a deployment over SSH put on a server of the user's.
struct RemoteBridge {
  std::string host;
  uint16_t ssh_port = 22;
  std::string ssh_user = "root";
  uint16_t bridge_port = 8788;
  std::string manager_token;
  std::string service = "tolvane";
  bool deployed = false;
  std::string last_error;
  Json endpoints = Json::array();  // free-form, written back as read

  // A block present in the file takes the empty value of each absent key (ports 0, null
  // endpoints); only an absent block takes the defaults above.
  static core::Result<RemoteBridge> from_json(const Json& v);
  Json to_json() const;
};

// The account relay of the maker's online service.
struct TolvaneBridge {
  bool enabled = false;
  std::string service;
  std::string manager_token;
  std::string url;
  bool logged_in = false;
  std::string last_error;
  std::string mobile_service;
  std::string mobile_manager_token;
  std::string manager_mobile_service;
  std::string manager_mobile_token;

  static core::Result<TolvaneBridge> from_json(const Json& v);
  Json to_json() const;
};

// Sharing of this installation with other installations.
struct ShareConfig {
  bool enabled = false;
  std::string name;
  std::string key;
  std::string api_secret;

  static core::Result<ShareConfig> from_json(const Json& v);
  Json to_json() const;
};

std::string default_mode();  // "local"

struct BridgeConfig {
  std::string mode = default_mode();
  uint16_t local_port = 8788;
  RemoteBridge remote;
  TolvaneBridge tolvane;
  std::string system_id;
  std::string device_name;
  ShareConfig share;

  static core::Result<BridgeConfig> from_json(const Json& v);
  Json to_json() const;

  // The settings in `data_dir`; the defaults when the file is missing, unreadable or not a
  // valid record (a damaged file is then moved aside by the next save). Never fails.
  static BridgeConfig load(const std::filesystem::path& data_dir);
  // Writes the whole record, pretty-printed and owner-only; failures are not reported.
  void save(const std::filesystem::path& data_dir) const;

  // The WebSocket URL of the relay to connect to, or none.
  std::optional<std::string> bridge_url() const;
  // The HTTP base address of the relay's entry, without a trailing "/".
  std::string entry_url() const;
  // The name shown for this installation.
  std::string display_device_name() const;
};

// config/bridge.json under `data_dir`.
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// Loads the settings, lets `change` edit them and saves them when it answers true, all under
// the one lock of this process; returns the record as it now stands.
BridgeConfig update(const std::filesystem::path& data_dir, const std::function<bool(BridgeConfig&)>& change);

// The installation identifier ("s" and eight hexadecimal digits), made and stored on first use.
std::string load_or_create_system_id(const std::filesystem::path& data_dir);

// 24 random bytes as 48 lower-case hexadecimal digits.
std::string generate_token();

// Whether a presented token matches the stored one: both trimmed and equal, or "sha256:"
// followed by the lower-case hexadecimal SHA-256 of the stored value. Two empty values match;
// callers that must refuse an empty stored secret check that themselves.
bool token_compare(const std::string& presented, const std::string& expected);

}  // namespace bridge_config
