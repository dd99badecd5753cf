// The Zaderurud's record of one web application it works in: where it lives, how it signs in,
// what the Zaderurud learnt to do there (actions) and what it watches (inputs), and the state
// of its connection. Kept in its company's Zaderurud configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/network/fingerprint.hpp"

namespace secretary::webapp {

using core::json::Json;

struct WebAppArg {
  std::string name;
  std::string description;
  bool required = false;

  static core::Result<WebAppArg> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WebAppArg&) const = default;
};

struct WebAppAction {
  std::string name;
  std::string title;
  std::string description;
  std::string goal;
  std::vector<WebAppArg> args;
  std::string recipe;
  std::string source;  // "adapter", "builtin" or empty
  std::optional<network::NetworkFingerprint> network;  // written as null when none

  static core::Result<WebAppAction> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WebAppAction&) const = default;
};

struct WebAppInput {
  std::string id;
  std::string title;
  std::string description;
  std::string source;

  static core::Result<WebAppInput> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WebAppInput&) const = default;
};

struct WebApp {
  std::string id;
  std::string company_id;
  std::string title;
  std::string url;
  std::string auth;        // "public" or "protected"
  std::string login_mode;  // "otp", "credentials", "user"
  std::string username;
  std::string password_ref;  // "secret:<key>"
  std::string usage;         // "social" or "work"
  std::string kind;
  std::string summary;
  std::string status;
  std::string pipeline;
  std::string channel_id;
  std::string error;
  std::string updated_at;
  std::string manager_peer;
  std::string manager_name;
  std::string self_peer;
  Json session_auth;  // captured session material; null when none
  uint64_t refresh_minutes = 0;
  Json network_replay;  // null when none
  std::string skill_version;
  std::string pairing_code;
  uint64_t pairing_expires = 0;
  std::vector<WebAppAction> actions;
  std::vector<WebAppInput> inputs;

  static core::Result<WebApp> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const WebApp&) const = default;

  // The title, or the id when the title is empty.
  std::string display_name() const { return title.empty() ? id : title; }
  const WebAppAction* action(const std::string& name) const;
  const WebAppInput* input(const std::string& input_id) const;
  // True when `candidate` is this application's manager: equal to `manager_peer` after
  // trimming, ignoring ASCII letter case, or (for a `manager_peer` without "@") the same
  // mobile number in another form. A blank `manager_peer` or candidate matches nothing.
  bool manager_matches(std::string_view candidate) const;
};

// The compact view of an application that the browser pool and the drivers take.
struct WebAppSpec {
  std::string id;
  std::string name;
  std::string url;
  std::string home_url;

  static WebAppSpec from(const WebApp& app);
};

}  // namespace secretary::webapp
