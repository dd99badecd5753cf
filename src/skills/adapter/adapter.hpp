// The adapter file of a web-application skill, adapter.json: its records, the strict reader
// (every key optional, unknown keys ignored, a repeated key in a record refused, every record
// also readable as an array of its values in field order), validation against the skill
// folder and name, the origins the application may be called on, and script paths that
// never leave the skill folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace skills::adapter {

struct AdapterRef {
  std::string adapter;
};

struct PeerIdSpec {
  std::string kind;
  std::string param;
  std::string route;
};

struct OutgoingMarkers {
  std::vector<std::string> classes;
  std::vector<std::string> aria_labels;
  std::vector<std::string> data_testids;
  std::string note;
  // Compact JSON with the four keys in this order, always all four.
  std::string to_json() const;
};

struct AdapterPlatform {
  std::string slug;
  std::string home;
  std::string family;
  std::map<std::string, std::string> routes;
  std::vector<std::string> api_hosts;
};

struct AdapterIdentity {
  std::optional<AdapterRef> self;
  std::optional<AdapterRef> session;
  std::optional<PeerIdSpec> peer_id;
  OutgoingMarkers outgoing_markers;
};

struct MonitorSpec {
  std::string adapter;
  std::string route;
  bool needs_open_chat = false;
  std::string uid;
};

struct AdapterMonitors {
  std::optional<MonitorSpec> inbox;
  std::optional<MonitorSpec> history;
};

struct AdapterLogin {
  std::string kind;
  std::optional<std::string> start;
  std::optional<std::string> submit;
};

struct AdapterNetwork {
  std::string transport;
  std::optional<std::string> connect;
  std::optional<AdapterLogin> login;
};

struct AdapterArg {
  std::string name;
  std::string description;
  bool required = false;
};

struct ApiTemplate {
  std::string method;
  std::string url_template;
  std::map<std::string, std::string> request_headers;
  std::string body_template;
  uint16_t expected_status = 0;
  std::vector<std::string> response_shape;
  std::vector<std::string> arg_placeholders;
};

struct AdapterInterface {
  std::string title;
  std::vector<AdapterArg> args;
  std::optional<ApiTemplate> api;
  std::optional<std::string> server;
  std::optional<std::string> adapter;
  std::string verify;
};

struct WebAdapter {
  uint32_t format = 0;
  AdapterPlatform platform;
  AdapterIdentity identity;
  AdapterMonitors monitors;
  std::optional<AdapterRef> observer;
  std::map<std::string, AdapterInterface> interfaces;
  std::optional<AdapterNetwork> network;

  // Reads the text of an adapter.json.
  static core::Result<WebAdapter> read(std::string_view text);
  // adapter.json of the skill folder; none when missing, unreadable or malformed.
  static std::optional<WebAdapter> load(const std::filesystem::path& skill_dir);
  // The first failure as one line of text.
  core::Status validate(const std::filesystem::path& skill_dir, std::string_view skill_name) const;
  // The origins derived from platform.home and platform.api_hosts, first occurrence kept.
  std::vector<std::string> allowed_origins() const;
};

// The canonical path of an existing file inside the skill folder, or none.
std::optional<std::filesystem::path> resolve_script(const std::filesystem::path& skill_dir,
                                                    std::string_view rel);
// The whole text of a script inside the skill folder of at most 65,536 bytes, or none.
std::optional<std::string> read_script(const std::filesystem::path& skill_dir, std::string_view rel);

inline constexpr uintmax_t kMaxScriptBytes = 65536;

}  // namespace skills::adapter
