// One company's Zaderurud configuration: config/secretary.json for the default company,
// config/secretary.<company>.json for any other. It holds the applications by id.
#pragma once

#include <map>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace secretary::config {

struct SecretaryConfig {
  bool enabled = true;
  std::string user_mobile;       // the manager's own mobile number
  std::string secretary_mobile;  // the Zaderurud's own number
  bool auto_join_groups = false;
  bool always_connected = false;
  std::string workspace_dir;
  std::string thinking_mode = "balanced";
  std::map<std::string, webapp::WebApp> webapps;  // by application id

  // `webapps` is written as an object by id; a list of records (an older form) reads too,
  // each filed under its own id.
  static core::Result<SecretaryConfig> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const SecretaryConfig&) const = default;
};

}  // namespace secretary::config
