/*
 * Answers the local add-on API in two ways. The listing fetches the store's public catalogue
 * without a token, then sets the local skills, plugin folders and tool-server files beside it to
 * work out which installed versions are behind. The other handlers check their input, build the
 * add-on's address with item_url and relay one signed call through store_json_call. No state is
 * kept between requests: the local views are read again on each use, and installed versions are
 * matched to store items by kind and name together.
 */
#include "addonstore/endpoints.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "addonstore/client.hpp"
#include "addonstore/items.hpp"
#include "api/http/json_body.hpp"
#include "api/routines/routines.hpp"
#include "api/state.hpp"
#include "app_state/data_dir.hpp"
#include "core/unicode.hpp"
#include "plugins/manifest.hpp"
#include "skills/manager.hpp"

namespace addonstore {

namespace fs = std::filesystem;

namespace {

// On false `out` may hold part of the file, so callers use it only after true.
bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return !in.bad();
}

// The folder names of config/plugins holding a plugin manifest, with the manifest's path.
std::vector<std::pair<std::string, fs::path>> plugin_folders(const api::ApiState& st) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(st.app->data_dir() / "config" / "plugins", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (!it->is_directory(e)) continue;
    std::string name = it->path().filename().string();
    // These names end up in JSON answers, which need valid UTF-8, so a folder with any other name
    // is not listed.
    if (!core::text::is_valid_utf8(name)) continue;
    if (auto manifest = plugins::find_plugin_manifest(it->path())) out.emplace_back(name, *manifest);
  }
  return out;
}

// The configuration files of config/ai/mcp ending in exactly ".toml": (name, path, regular?).
struct McpFile {
  std::string name;
  fs::path path;
  bool regular = false;
};
// Entries that are not regular files are kept with `regular` false, because the two readers
// differ: local_mcp_names lists every entry, while installed_versions opens regular files only.
std::vector<McpFile> mcp_files() {
  std::vector<McpFile> out;
  std::error_code ec;
  fs::directory_iterator it(app_state::resolve_data_dir() / "config" / "ai" / "mcp", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".toml") continue;
    std::string name = p.stem().string();
    if (!core::text::is_valid_utf8(name)) continue;
    std::error_code e;
    out.push_back({name, p, it->is_regular_file(e)});
  }
  return out;
}

// Reloads the manager first, so skills added or removed on disk since the last request are seen. A
// company without a skills manager has an empty list.
std::vector<Json> skill_entries(const api::ApiState& st, const std::string& company_id) {
  auto manager = skills::skills_for_company(*st.app, company_id);
  if (!manager) return {};
  manager->reload();
  return manager->list_json();
}

Json string_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

// The store address of one add-on: base, "/", the name percent-encoded, then `suffix`.
std::optional<std::string> item_url(const std::string& name, const std::string& suffix, api::Response& refusal) {
  // On failure the answer to send is left in `refusal` and the caller returns it unchanged.
  // `suffix` is appended as it is, so it must already be fit for a path: name "my tool" with
  // "/rate" gives base/my%20tool/rate.
  auto base = store_base();
  if (!base.ok()) {
    refusal = store_unreachable(base.error().message);
    return std::nullopt;
  }
  return *base + "/" + core::text::percent_encode(name) + suffix;
}

// Reads a request body in two stages, each with its own refusal: first the text must be readable
// JSON, then Body::from_json must accept its members. As with item_url, an empty result means
// `refusal` holds the answer.
template <class Body>
std::optional<Body> read_body(const api::Request& req, api::Response& refusal) {
  Json j;
  if (auto bad = api::read_json_body(req, j)) {
    refusal = *bad;
    return std::nullopt;
  }
  auto body = Body::from_json(j);
  if (!body.ok()) {
    refusal = api::unfit_body(body.error().message);
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

// A plain line scan rather than a TOML parse, so tables are ignored and a file that is not valid
// TOML can still give a version. The line version = "1.2" yields 1.2.
std::string mcp_version_line(std::string_view text) {
  std::string found;
  bool done = false;
  core::text::for_each_line(text, [&](std::string_view line) {
    // The callback cannot stop the iteration, so later lines are ignored through this flag.
    // Testing `found` would not do: a first line with an empty value also ends the search.
    if (done) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (!line.starts_with("version")) return;
    std::string_view rest = core::text::trim_start(line.substr(7));
    // Rules out longer keys that merely begin the same way: for "versions = 2" the rest is "s =
    // 2", which does not start with "=".
    if (!rest.starts_with('=')) return;
    std::string_view value = core::text::trim(rest.substr(1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    found = std::string(value);
    done = true;
  });
  return found;
}

// A skill without a version is left out of the map. A plugin or tool server whose version cannot
// be read is entered with "", so it still counts as installed and store_list compares it.
InstalledVersions installed_versions(const api::ApiState& st, const std::string& company_id) {
  InstalledVersions out;
  for (const auto& e : skill_entries(st, company_id)) {
    auto name = core::json::get_string(e, "name");
    auto version = core::json::get_string(e, "version");
    if (name && version) out[{"skill", *name}] = *version;
  }
  for (const auto& [name, manifest] : plugin_folders(st)) {
    std::string text, version;
    if (read_text(manifest, text))
      if (auto parsed = core::json::parse(text); parsed.ok() && parsed->is_object())
        version = core::json::get_string(*parsed, "version").value_or("");
    out[{"plugin", name}] = version;
  }
  for (const auto& f : mcp_files()) {
    if (!f.regular) continue;
    std::string text;
    out[{"mcp", f.name}] = read_text(f.path, text) ? mcp_version_line(text) : "";
  }
  return out;
}

std::vector<std::string> local_skill_names(const api::ApiState& st, const std::string& company_id) {
  std::vector<std::string> out;
  for (const auto& e : skill_entries(st, company_id))
    if (auto name = core::json::get_string(e, "name")) out.push_back(*name);
  return out;
}

std::vector<std::string> local_plugin_names(const api::ApiState& st) {
  std::vector<std::string> out;
  for (auto& [name, manifest] : plugin_folders(st)) out.push_back(name);
  return out;
}

std::vector<std::string> local_mcp_names() {
  std::vector<std::string> out;
  for (auto& f : mcp_files()) out.push_back(f.name);
  return out;
}

api::Response store_list(const api::ApiState& st, api::Request& req) {
  // A repeated `type` would leave open which listing is meant, so it is refused before the store
  // is contacted.
  if (req.query.count("type") > 1)
    return api::Response::text(400, "Failed to deserialize query string: duplicate field `type`");
  const std::string company = api::routines::request_company(st, req, "default");
  const std::string type = req.query_param("type").value_or("");
  auto base = store_base();
  if (!base.ok()) return store_unreachable(base.error().message);
  std::string url = *base;
  // Each known kind has its own listing path. A missing or unknown type adds nothing, and the
  // request goes to the base address itself.
  if (type == "skill") url += "/skills";
  else if (type == "mcp") url += "/mcp";
  else if (type == "plugin") url += "/plugins";
  else if (type == "pack") url += "/packs";

  net::Request get;
  get.method = "GET";
  get.url = url;  // the listing is public: no token goes with it
  auto sent = http_client().send(std::move(get));
  if (auto* why = std::get_if<std::string>(&sent)) return store_unreachable(*why);
  auto& reply = std::get<StoreReply>(sent);
  // Size is tested before status, so an oversized error page is reported as too large and not by
  // its status.
  if (reply.too_large) return store_failure(kTooLargeAnswer);
  if (reply.status < 200 || reply.status > 299) return store_error(reply.status, reply.body);
  auto parsed = core::json::parse(reply.body);
  if (!parsed.ok()) return store_failure("bad store json: " + parsed.error().message);

  std::vector<StoreSkillItem> items;
  // Valid JSON of an unexpected shape is no failure: without a "skills" or "addons" array the item
  // list stays empty, and the local lists are still answered.
  if (parsed->is_object()) {
    const Json* list = core::json::get(*parsed, "skills");
    if (!list || !list->is_array()) list = core::json::get(*parsed, "addons");
    if (list && list->is_array()) items = read_item_list(*list);
  }

  // The local views are gathered only now, so a failed store exchange returns without scanning the
  // disk.
  const auto installed = local_skill_names(st, company);
  const auto plugins = local_plugin_names(st);
  const auto mcp = local_mcp_names();
  const auto versions = installed_versions(st, company);
  Json updates = Json::object();
  Json skills = Json::array();
  for (const auto& item : items) {
    skills.push_back(item.to_json());
    // An item without a type counts as a skill for the lookup and in the update's key. The copy in
    // `skills` is produced by the item's own to_json.
    const std::string kind = item.type.empty() ? "skill" : item.type;
    auto it = versions.find({kind, item.name});
    // Only installed items with a strictly higher store version become updates. Installed 1.9.0
    // against 1.10.0 counts, because the pieces compare as numbers and 10 is above 9. Equal
    // versions do not.
    if (it == versions.end() || !version_gt(item.version, it->second)) continue;
    Json entry = Json::object();
    entry["type"] = kind;
    entry["installed_version"] = it->second;
    entry["store_version"] = item.version;
    updates[kind + ":" + item.name] = std::move(entry);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["count"] = skills.size();
  out["skills"] = std::move(skills);
  out["installed"] = string_list(installed);
  out["installed_plugins"] = string_list(plugins);
  out["installed_mcp"] = string_list(mcp);
  out["updates_count"] = updates.size();
  out["updates"] = std::move(updates);
  // Keys in the answer's order.
  Json ordered = Json::object();
  // Each value is moved out once and `out` is not used afterwards. The counts were taken before
  // their containers were moved.
  for (const char* k : {"ok", "skills", "count", "installed", "installed_plugins", "installed_mcp", "updates",
                        "updates_count"})
    ordered[k] = std::move(out[k]);
  return api::Response::json(200, ordered);
}

api::Response store_detail(const api::ApiState& st, api::Request& req) {
  api::Response refusal;
  auto url = item_url(req.param("name"), "", refusal);
  if (!url) return refusal;
  return store_json_call(st, "GET", *url, std::nullopt);
}

api::Response store_rate(const api::ApiState& st, api::Request& req) {
  api::Response refusal;
  // The body is checked before the store address is looked up, so an unfit one is refused without
  // any exchange. What goes out is a new object, so extra members sent by the caller do not reach
  // the store. The comment and report handlers work the same way.
  auto body = read_body<StoreRateRequest>(req, refusal);
  if (!body) return refusal;
  auto url = item_url(req.param("name"), "/rate", refusal);
  if (!url) return refusal;
  Json sent = Json::object();
  sent["stars"] = static_cast<unsigned>(body->stars);
  return store_json_call(st, "POST", *url, sent);
}

api::Response store_comment(const api::ApiState& st, api::Request& req) {
  api::Response refusal;
  auto body = read_body<StoreCommentRequest>(req, refusal);
  if (!body) return refusal;
  auto url = item_url(req.param("name"), "/comment", refusal);
  if (!url) return refusal;
  Json sent = Json::object();
  sent["text"] = body->text;
  return store_json_call(st, "POST", *url, sent);
}

api::Response store_report(const api::ApiState& st, api::Request& req) {
  api::Response refusal;
  auto body = read_body<StoreReportRequest>(req, refusal);
  if (!body) return refusal;
  auto url = item_url(req.param("name"), "/report", refusal);
  if (!url) return refusal;
  Json sent = Json::object();
  sent["reason"] = body->reason;
  sent["description"] = body->description;
  return store_json_call(st, "POST", *url, sent);
}

api::Response store_comment_delete(const api::ApiState& st, api::Request& req) {
  const std::string raw = req.param("comment_id");
  // The whole text must be one number within 64 bits: "12a" stops early at "a", "+5" is not
  // accepted by from_chars, and a value too large sets an error. "-3" passes.
  int64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size())
    return api::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `i64`");
  api::Response refusal;
  // The address is built from the parsed number, not the caller's text, so "007" is sent as 7.
  auto url = item_url(req.param("name"), "/comments/" + std::to_string(id), refusal);
  if (!url) return refusal;
  return store_json_call(st, "DELETE", *url, std::nullopt);
}

}  // namespace addonstore
