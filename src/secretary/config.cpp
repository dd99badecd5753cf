/*
 * Reads and writes the configuration record through one field table, so loading and saving agree
 * on the key names. `webapps` alone goes through custom functions, because it is accepted in two
 * shapes and written in one.
 */
#include "secretary/config.hpp"

#include "core/record.hpp"

namespace secretary::config {

namespace rec = core::record;
using core::json::Json;
using rec::field;

namespace {

// A null leaves the map empty and still succeeds. The first bad record ends the read with its own
// error.
core::Status read_webapps(const Json& v, SecretaryConfig& c) {
  c.webapps.clear();
  if (v.is_null()) return {};
  if (v.is_array()) {
    for (const Json& item : v) {
      auto app = webapp::WebApp::from_json(item);
      if (!app) return std::move(app).error();
      // The id is copied out before the record is moved into the map. When two list records share
      // an id, the later one replaces the earlier.
      std::string id = app->id;
      c.webapps[id] = std::move(*app);
    }
    return {};
  }
  if (!v.is_object()) return core::fail("invalid type: `webapps` must be an object or a list");
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto app = webapp::WebApp::from_json(it.value());
    if (!app) return std::move(app).error();
    // The key only fills in an empty id: a record under "a" whose id is "b" stays filed under "a"
    // and keeps "b".
    if (app->id.empty()) app->id = it.key();
    c.webapps[it.key()] = std::move(*app);
  }
  return {};
}

bool write_webapps(const SecretaryConfig& c, Json& out) {
  out = Json::object();
  for (const auto& [id, app] : c.webapps) out[id] = app.to_json();
  return true;
}

const auto& config_table() {
  static const auto t = rec::table<SecretaryConfig>(
      "SecretaryConfig", field<&SecretaryConfig::enabled>("enabled"),
      field<&SecretaryConfig::user_mobile>("user_mobile"),
      field<&SecretaryConfig::secretary_mobile>("secretary_mobile"),
      field<&SecretaryConfig::auto_join_groups>("auto_join_groups"),
      field<&SecretaryConfig::always_connected>("always_connected"),
      field<&SecretaryConfig::workspace_dir>("workspace_dir"),
      field<&SecretaryConfig::thinking_mode>("thinking_mode"),
      rec::custom<SecretaryConfig>("webapps", read_webapps, write_webapps));
  return t;
}

}  // namespace

core::Result<SecretaryConfig> SecretaryConfig::from_json(const Json& v) { return config_table().read(v); }
Json SecretaryConfig::to_json() const { return config_table().write(*this); }

}  // namespace secretary::config
