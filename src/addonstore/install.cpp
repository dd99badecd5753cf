/*
 * Downloads one add-on from the store and puts it where its kind belongs. store_install checks the
 * name and body, asks the store for the kind, fetches the archive and hands its bytes to one of
 * four routines. A skill is unpacked straight into the company's skills folder, while tool servers
 * and plugins pass through a temporary folder named after the add-on. A pack is only staged: its
 * zip and unpacked folder stay behind and the answer asks for a wizard. For skills and plugins,
 * `installing` tells the caller that setup was started.
 */
#include "addonstore/install.hpp"

#include <fstream>
#include <sstream>

#include "addonstore/client.hpp"
#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "api/routines/routines.hpp"
#include "api/state.hpp"
#include "app_state/data_dir.hpp"
#include "core/unicode.hpp"
#include "mcp/manager.hpp"
#include "packs/archive.hpp"
#include "plugins/manager.hpp"
#include "skills/manager.hpp"
#include "skills/util.hpp"
#include "stores/json_files.hpp"

namespace addonstore {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

api::Response answer(int status, Json body) { return api::Response::json(status, body); }

// Has the same body shape as the store failures, so clients read one format, but the status is
// chosen by the caller.
api::Response refusal(int status, std::string_view error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(error);
  return answer(status, std::move(j));
}

// The body's four optional texts; a member of another type is refused as the framework would.
std::optional<StoreInstallRequest> read_request(const api::Request& req, api::Response& bad) {
  Json j;
  if (auto r = api::read_json_body(req, j)) {
    bad = *r;
    return std::nullopt;
  }
  if (!j.is_object()) {
    bad = api::unfit_body("invalid type: expected struct StoreInstallRequest");
    return std::nullopt;
  }
  StoreInstallRequest out;
  // Pairs each member name with the field it fills, so all four follow the same rules. The first
  // unfit one ends the reading, and members not named here are ignored.
  for (auto [key, slot] : {std::pair{"model_id", &out.model_id}, std::pair{"provider", &out.provider},
                           std::pair{"api_key", &out.api_key}, std::pair{"api_base", &out.api_base}}) {
    const Json* v = core::json::get(j, key);
    // Missing and null mean the same: the field stays as constructed. An empty string is a given
    // value and is stored.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      bad = api::unfit_body(std::string(key) + ": invalid type: expected a string");
      return std::nullopt;
    }
    *slot = v->get<std::string>();
  }
  return out;
}

std::shared_ptr<mcp::manager::McpManager> mcp_manager(const api::ApiState& st) {
  return st.app->services.get<mcp::manager::McpManager>(app_state::service_name::mcp);
}

// The kind the store's description names; "skill" when it cannot be learned.
std::string addon_kind(const std::string& base, const std::string& encoded) {
  net::Request get;
  get.method = "GET";
  get.url = base + "/" + encoded;
  auto sent = http_client().send(std::move(get));
  auto* reply = std::get_if<StoreReply>(&sent);
  // Any failure falls back to "skill" instead of ending the install. The download that follows
  // goes to the same store and reports its own failure if the store cannot be reached.
  if (!reply || reply->too_large || reply->status < 200 || reply->status > 299) return "skill";
  auto parsed = core::json::parse(reply->body);
  if (!parsed.ok() || !parsed->is_object()) return "skill";
  const Json* skill = core::json::get(*parsed, "skill");
  if (!skill || !skill->is_object()) return "skill";
  return core::json::get_string(*skill, "type").value_or("skill");
}

api::Response install_skill(const api::ApiState& st, const std::string& name, std::string_view archive,
                            const std::string& company, const StoreInstallRequest& settings) {
  auto manager = skills::skills_for_company(*st.app, company);
  if (!manager) return refusal(500, "the skills manager is not running in this process");
  const fs::path dir = manager->dir() / name;
  std::error_code ec;
  // An add-on that is already there is updated in its existing folder, and only "env" is deleted
  // beforehand. A new one gets an empty folder to unpack into.
  if (fs::exists(dir, ec)) fs::remove_all(dir / "env", ec);  // the setup builds the environment anew
  else fs::create_directories(dir, ec);
  if (auto s = extract_zip_bytes(archive, dir); !s.ok()) return refusal(500, "extract failed: " + s.error().message);
  // The file must lie directly in the unpacked folder. An archive that wraps everything in one top
  // folder is refused here.
  if (!fs::is_regular_file(dir / "SKILL.md", ec)) return refusal(400, "archive has no SKILL.md at root");
  // Order matters: the setup file is generated from the unpacked skill, the manager then rereads
  // its folders, and only after that is the install requested by name.
  skills::util::generate_setup_md(dir);
  manager->reload();
  auto config = api::resolve_llm_config(*st.app, settings.model_id, settings.provider, settings.api_key,
                                        settings.api_base);
  if (auto s = manager->install(st.app, name, std::move(config)); !s.ok()) return refusal(400, s.error().message);
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = name;
  out["type"] = "skill";
  out["installing"] = true;
  return answer(200, std::move(out));
}

// The first ".toml" file of the folder, or of one of its direct sub-folders, in listing order.
std::optional<fs::path> find_toml(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // Looks two levels deep at most: tool/server.toml is found, tool/conf/server.toml is not. The
    // extension must be exactly ".toml".
    if (it->is_regular_file(e) && it->path().extension() == ".toml") return it->path();
    if (it->is_directory(e)) {
      fs::directory_iterator sub(it->path(), e);
      // A sub-folder that cannot be opened is passed over and the search goes on with the next
      // entry.
      if (e) continue;
      for (; sub != fs::directory_iterator(); sub.increment(e)) {
        if (e) break;
        std::error_code e2;
        if (sub->is_regular_file(e2) && sub->path().extension() == ".toml") return sub->path();
      }
    }
  }
  return std::nullopt;
}

api::Response install_mcp_archive(const api::ApiState& st, const std::string& name, std::string_view archive) {
  // The name becomes part of a path here, which relies on store_install having accepted it as a
  // plain name.
  const fs::path tmp = st.app->data_dir() / "tmp" / ("store-mcp-" + name);
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (auto s = extract_zip_bytes(archive, tmp); !s.ok()) return refusal(500, "extract failed: " + s.error().message);
  auto found = find_toml(tmp);
  if (!found) {
    fs::remove_all(tmp, ec);
    return refusal(400, "archive contains no .toml MCP config");
  }
  const fs::path config_dir = app_state::resolve_data_dir() / "config" / "ai" / "mcp";
  fs::create_directories(config_dir, ec);
  std::ifstream in(*found, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) {
    fs::remove_all(tmp, ec);
    return refusal(500, "read config failed: cannot read " + found->filename().string());
  }
  // The configuration is stored under the add-on's name, whatever the file was called in the
  // archive, because connect_named looks it up by that name below.
  stores::atomic_write_text(config_dir / (name + ".toml"), text.str());
  fs::remove_all(tmp, ec);
  bool connected = false;
  if (auto mcp = mcp_manager(st)) {
    // The manager has to reread its configurations before it can connect to the new one. A
    // connection that fails does not undo the install: the answer is still 200, with "connected"
    // false.
    mcp->reload_configs();
    connected = mcp->connect_named(name).ok();
  }
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = name;
  out["type"] = "mcp";
  out["connected"] = connected;
  return answer(200, std::move(out));
}

api::Response stage_pack_archive(const api::ApiState& st, const std::string& name, std::string_view archive) {
  const fs::path staging = st.app->data_dir() / "tmp" / "packs";
  std::error_code ec;
  fs::create_directories(staging, ec);
  // A fresh id for each staging keeps two downloads of the same pack apart. The zip and its
  // unpacked folder share the id.
  const std::string id = stores::new_id();
  const fs::path zip = staging / (id + ".zip");
  const fs::path folder = staging / id;
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.close();
    // The file is closed before this test, so a write that fails only at the final flush is caught
    // too.
    if (!out) return refusal(500, "cannot save pack: cannot write " + zip.string());
  }
  // Unpacks from the bytes in memory, not from the zip just written. The zip is kept because the
  // answer passes its path on.
  if (auto s = packs::extract_pack_bytes(archive, folder); !s.ok())
    return refusal(400, "extract failed: " + s.error().message);
  auto manifest = packs::parse_manifest(folder);
  if (!manifest.ok()) {
    // Without a valid manifest the staged files have no further use, so both the folder and the
    // zip are removed.
    fs::remove_all(folder, ec);
    fs::remove(zip, ec);
    return refusal(400, "not a valid pack: " + manifest.error().message);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["type"] = "pack";
  out["name"] = name;
  out["manifest"] = manifest->to_json();
  // The path goes into JSON, which must be valid UTF-8.
  out["archive_path"] = core::text::repair_utf8(zip.string());
  out["needs_wizard"] = true;
  return answer(200, std::move(out));
}

}  // namespace

// Unpacks everything except the entries the predicate accepts: server/state.json at the root or
// below any folder. "x/server/state.json" is left out, "myserver/state.json" is unpacked.
core::Status extract_zip_bytes(std::string_view archive, const fs::path& dest) {
  return packs::extract_zip_filtered(archive, dest, [](std::string_view name) {
    return name == "server/state.json" || name.ends_with("/server/state.json");
  });
}

api::Response store_install(const api::ApiState& st, api::Request& req) {
  const std::string name = req.param("name");
  // Comes before everything else because the name is used below to build folder and file names.
  if (!packs::is_plain_name(name)) return refusal(400, "invalid add-on name '" + name + "'");
  api::Response bad;
  auto settings = read_request(req, bad);
  if (!settings) return bad;
  const std::string company = api::routines::request_company(st, req, "default");
  auto base = store_base();
  if (!base.ok()) return store_unreachable(base.error().message);
  const std::string encoded = core::text::percent_encode(name);
  const std::string kind = addon_kind(*base, encoded);

  net::Request get;
  get.method = "GET";
  get.url = *base + "/" + encoded + "/download";
  // Archives have their own size limit, and decoding is off because converting the bytes as text
  // would damage the zip.
  auto sent = http_client().send(std::move(get), kMaxArchiveBytes, false);
  if (auto* why = std::get_if<std::string>(&sent)) return store_unreachable(*why);
  auto& reply = std::get<StoreReply>(sent);
  // The status comes first, so an error page is reported by its number. A transfer that broke off
  // is refused before any routine sees the partial archive.
  if (reply.status < 200 || reply.status > 299) return store_failure("store http " + std::to_string(reply.status));
  if (reply.too_large) return store_failure("download failed: archive larger than 128 MiB");
  if (reply.read_error) return store_failure("download failed: " + *reply.read_error);

  if (kind == "mcp") return install_mcp_archive(st, name, reply.body);
  if (kind == "pack") return stage_pack_archive(st, name, reply.body);
  if (kind == "plugin") return install_plugin_archive(st, name, reply.body, company, *settings);
  // Any other kind is treated as a skill too, and is then refused if its archive has no SKILL.md
  // at the root.
  return install_skill(st, name, reply.body, company, *settings);
}

api::Response install_plugin_archive(const api::ApiState& st, const std::string& store_name, std::string_view archive,
                                     const std::string& company, const StoreInstallRequest& settings) {
  const fs::path tmp = st.app->data_dir() / "tmp" / ("store-plugin-" + store_name);
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (auto s = extract_zip_bytes(archive, tmp); !s.ok()) return refusal(500, "extract failed: " + s.error().message);
  auto plugins = st.app->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  if (!plugins) return refusal(400, "plugin install failed: the plugin manager is not running in this process");
  auto installed = plugins->install(tmp.string());
  if (!installed.ok()) return refusal(400, "plugin install failed: " + installed.error().message);
  // The temporary folder may go only after the manager has installed from it. From here on the
  // plugin is known by the name the manager returned, which can differ from `store_name`.
  fs::remove_all(tmp, ec);
  // The skill files must be copied before they can be registered, so these two calls keep this
  // order. The first returns the names the second works through.
  auto skills = materialize_content_plugin(st, company, *installed);
  const bool installing = finish_materialized_skills(st, company, skills, settings);
  Json out = Json::object();
  out["ok"] = true;
  out["name"] = *installed;
  out["type"] = "plugin";
  out["installing"] = installing;
  return answer(200, std::move(out));
}

}  // namespace addonstore
