/*
 * Handles the pack requests around an install: staging an archive, checking its requirements,
 * planning, listing what is installed, and browsing, downloading from and publishing to the store.
 * An upload or a store download is saved and unpacked under the data folder's tmp/packs, and the
 * client gets back the archive path, which it sends again with later status, plan and install
 * requests. Those requests accept a path only if is_staged_archive agrees, and status and plan
 * unpack the archive anew into a scratch folder. resolve_install turns the manifest and the
 * wizard's answers into either a plan or a list of conflicts; planning and installing share it, so
 * they judge by the same rules. The small helpers for reading files, slugs and error answers also
 * serve the export and install code.
 */
#include "api/packs/packs.hpp"

#include <fstream>
#include <sstream>

#include "addonstore/client.hpp"
#include "addonstore/install.hpp"
#include "addonstore/publish.hpp"
#include "api/http/json_body.hpp"
#include "api/state.hpp"
#include "auth_tolvane/auth.hpp"
#include "core/unicode.hpp"
#include "groups/types.hpp"
#include "packs/archive.hpp"
#include "packs/registry.hpp"
#include "plugins/manifest.hpp"
#include "skills/manager.hpp"
#include "staff/run/run.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"
#include "stores/workspaces.hpp"
#include "tools/group_store.hpp"

namespace api::packs {

namespace fs = std::filesystem;
namespace pk = ::packs;

namespace {

// The one place archives are staged; save_uploaded_archive writes here and is_staged_archive
// accepts nothing outside it.
fs::path staging_dir(const ApiState& st) { return st.app->data_dir() / "tmp" / "packs"; }

// A JSON file's top value, or nothing when it is missing or not JSON.
std::optional<Json> read_json_file(const fs::path& path) {
  std::string text;
  if (!read_text(path, text)) return std::nullopt;
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// A short-lived unpack of a staged archive (status-<id>, plan-<id>), removed when it goes.
struct ScratchUnpack {
  // Set up before unpacking starts, so a half-extracted folder is removed too when extraction or
  // the manifest fails.
  fs::path folder;
  ~ScratchUnpack() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Reads, extracts and parses in one go, returning the first failure. It leaves the folder behind
// in either case; the callers pair it with a ScratchUnpack that removes it.
core::Result<pk::PackManifest> unpack_staged(const fs::path& archive, const fs::path& folder) {
  std::string bytes, error;
  if (!read_text(archive, bytes, &error)) return core::fail(error);
  if (auto s = pk::extract_pack_bytes(bytes, folder); !s.ok()) return core::fail(s.error().message);
  return pk::parse_manifest(folder);
}

template <class T>
std::vector<T> filter(const std::vector<T>& all, const std::optional<std::vector<T>>& keep) {
  // No list means "keep everything", while an empty list means "keep nothing". With {"a", "b",
  // "c"} and keep {"c", "a", "x"} the result is {"a", "c"}: the order follows the pack, and names
  // the pack lacks are ignored.
  if (!keep) return all;
  std::vector<T> out;
  for (const auto& v : all)
    if (std::find(keep->begin(), keep->end(), v) != keep->end()) out.push_back(v);
  return out;
}

Json string_array(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty vector come out as [] rather than null.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The answer inspect and the store download share.
Response describe_staged(const ApiState& st, const std::string& archive_path, const pk::PackManifest& manifest,
                         const fs::path& folder) {
  Json out = Json::object();
  out["ok"] = true;
  out["manifest"] = manifest.to_json();
  out["archive_path"] = archive_path;
  // No company has been chosen at this stage, so the requirements are tested against "default";
  // pack_status can repeat the test for a given company.
  out["satisfied"] = satisfied_map(st, "default", manifest);
  out["contents"] = pack_contents(folder);
  return Response::json(200, out);
}

std::shared_ptr<tools::Groups> groups_of(const ApiState& st) {
  return st.app->services.get<tools::Groups>(app_state::service_name::groups);
}

// Answers false when the groups service or a matching store is absent, so planning sees no
// conflict; the install itself then reports that the room could not be saved.
bool group_exists(const ApiState& st, const std::string& id) {
  auto rooms = groups_of(st);
  if (!rooms) return false;
  auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store);
  if (!store) return false;
  std::lock_guard g(*rooms->lock);
  return store->get(id).has_value();
}

}  // namespace

// The common error shape: ok is false and error holds the text.
Response failure(int status, const std::string& error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  return Response::json(status, j);
}

// Reads a whole file as raw bytes. The output is assigned only on success, so callers can preset a
// default, and error may be null when the reason does not matter.
bool read_text(const fs::path& path, std::string& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::generic_category().message(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a real read error counts. An empty file sets a fail bit on ss, not on in, and so returns
  // true with an empty string.
  if (in.bad()) {
    if (error) *error = "read error";
    return false;
  }
  out = std::move(ss).str();
  return true;
}

// Makes a name fit for folders and ids: ASCII letters are lowered, digits, "-" and "_" stay, and
// any other character turns into "-". Dashes at both ends are cut, those inside are not merged: "
// My Pack 2! " becomes "my-pack-2" and "A & B" becomes "a---b".
std::string slug(std::string_view text) {
  text = core::text::trim(text);
  std::string out;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) out += '-';  // one "-" per character, not per byte
  }
  size_t a = out.find_first_not_of('-');
  // Nothing usable was left, as with a name written wholly in a non-Latin script, so a new id is
  // returned instead of an empty name. Calling slug twice on such a text need not give the same
  // result.
  if (a == std::string::npos) return stores::new_id();
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

// Stages an archive under a new id, as <id>.zip with its contents in the folder <id> next to it,
// and returns both paths. The zip is kept because later requests unpack it again.
core::Result<std::pair<std::string, fs::path>> save_uploaded_archive(const ApiState& st, std::string_view bytes) {
  const fs::path dir = staging_dir(st);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail("cannot create packs tmp: " + ec.message());
  const std::string id = stores::new_id();
  const fs::path zip = dir / (id + ".zip");
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test so that errors from flushing the last bytes are noticed, and before
    // the function goes on to extract.
    out.close();
    if (!out) return core::fail("cannot save archive: " + std::generic_category().message(errno));
  }
  const fs::path folder = dir / id;
  if (auto s = pk::extract_pack_bytes(bytes, folder); !s.ok()) return core::fail(s.error().message);
  return std::pair{core::text::repair_utf8(zip.string()), folder};
}

// Lists the subfolders of a pack folder; a folder that does not exist gives an empty list. The
// result is sorted because directory order is unspecified and the wizard should show a stable
// list.
std::vector<std::string> read_dir_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are skipped rather than repaired: a repaired name would no
    // longer lead back to the folder when the install joins it to a path.
    if (it->is_directory(e) && core::text::is_valid_utf8(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a room is its file name without the ending: "sales.json" gives "sales". Other files
// are ignored and the result is sorted.
std::vector<std::string> read_group_ids(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::string name = it->path().stem().string();
    if (core::text::is_valid_utf8(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Walks two levels, workspace key and then workflow file: w1/daily.json gives the pick {"w1",
// "daily"}. The result keeps directory order.
std::vector<pk::PackWorkflowPick> read_workflow_picks(const fs::path& folder) {
  std::vector<pk::PackWorkflowPick> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string key = core::text::repair_utf8(it->path().filename().string());
    std::error_code e;
    // For an entry that is not a folder this sets e, the inner loop does not run, and the outer
    // scan moves on.
    fs::directory_iterator sub(it->path(), e);
    for (; !e && sub != fs::directory_iterator(); sub.increment(e))
      if (sub->path().extension() == ".json")
        out.push_back({key, core::text::repair_utf8(sub->path().stem().string())});
  }
  return out;
}

// Describes what can be picked in the wizard. It goes by the files found in the unpacked folder,
// not by what the manifest lists; missing folders give empty arrays.
Json pack_contents(const fs::path& folder) {
  Json out = Json::object();
  out["staff"] = string_array(read_dir_names(folder / "staff"));
  out["groups"] = string_array(read_group_ids(folder / "groups"));
  Json flows = Json::array();
  for (const auto& p : read_workflow_picks(folder / "workflows")) flows.push_back(p.to_json());
  out["workflows"] = std::move(flows);
  return out;
}

// Tests one requirement against the current state of this installation, without changing it.
// Skills depend on the company, while plugins and channels are looked up for the whole data
// folder. An unknown kind or channel id counts as not satisfied.
bool requirement_satisfied(const ApiState& st, const std::string& company_id, const pk::PackRequirement& req) {
  const fs::path data = st.app->data_dir();
  if (req.kind == "skill") {
    // An empty company id, as when pack_status is called without one, falls back to "default".
    auto manager = skills::skills_for_company(*st.app, company_id.empty() ? "default" : company_id);
    if (!manager) return false;
    return manager->get(req.id).has_value();  // reads the folder again for a name it does not know
  }
  if (req.kind == "plugin") {
    // The id is joined to a path below: an empty one would name the plugins folder itself and ".."
    // its parent, so these forms are refused before the lookup.
    if (req.id.empty() || req.id.find('/') != std::string::npos || req.id == "." || req.id == "..") return false;
    return plugins::find_plugin_manifest(data / "config" / "plugins" / req.id).has_value();
  }
  if (req.kind != "channel") return false;
  if (req.id == "webapp-bale") {
    auto j = read_json_file(data / "data" / "channels.json");
    if (!j || !j->is_object()) return false;
    // The keys do not matter; one channel whose connector is "secretary-webapp" is enough.
    for (const auto& [k, v] : j->items())
      if (v.is_object() && core::json::get_string(v, "connector") == std::optional<std::string>("secretary-webapp"))
        return true;
    return false;
  }
  if (req.id == "manager-app") {
    auto j = read_json_file(data / "data" / "manager_mobile_devices.json");
    // One entry in the object is taken as a paired device; a missing, broken or empty file means
    // none.
    return j && j->is_object() && !j->empty();
  }
  if (req.id == "email-account") {
    auto j = read_json_file(data / "data" / "email_accounts.json");
    if (!j) return false;
    // Two layouts are accepted: a bare array of accounts, or an object with an "accounts" array.
    // Either must hold at least one entry, so [] and {"accounts": []} both count as not set up.
    if (j->is_array()) return !j->empty();
    if (!j->is_object()) return false;
    const Json* a = core::json::get(*j, "accounts");
    return a && a->is_array() && !a->empty();
  }
  return false;
}

// Keyed by requirement id, so the client can match the answers to the manifest's entries.
Json satisfied_map(const ApiState& st, const std::string& company_id, const pk::PackManifest& manifest) {
  Json out = Json::object();
  for (const auto& r : manifest.requirements) out[r.id] = requirement_satisfied(st, company_id, r);
  return out;
}

// Decides whether a path sent by a client may be opened as an archive. It must lie below the
// staging folder and be an existing regular file, so it also turns false once an install has
// removed the archive.
bool is_staged_archive(const ApiState& st, const fs::path& path) {
  // Looks at whole path components: "x/../y.zip" is refused while a file called "a..b.zip" passes.
  for (const auto& part : path)
    if (part == "..") return false;
  if (!pk::lies_below(path, staging_dir(st))) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Works out what an install would do without creating anything. It keeps going after a conflict so
// that the user sees all of them at once, and it returns a plan only if there were none. Warnings
// do not block a plan.
Resolution resolve_install(const ApiState& st, const fs::path& folder, const pk::PackManifest& manifest,
                           const pk::PackInstallAnswers& answers) {
  Resolution r;
  ResolvedInstall plan;
  // 1. Company.
  const std::string company_id(core::text::trim(answers.company_id));
  const std::string new_name(core::text::trim(answers.new_company_name));
  // An existing company takes precedence: if both an id and a new name are sent, the name is
  // ignored, even when the id turns out to be unknown.
  if (!company_id.empty()) {
    auto company = st.app->companies.with([&](auto& s) { return s.get(company_id); });
    if (company) {
      plan.company_id = company->id;
      plan.company_name = company->name;
    } else {
      r.conflicts.push_back("company '" + company_id + "' no longer exists");
    }
  } else if (!new_name.empty()) {
    plan.company_name = new_name;
    plan.create_company = true;
  } else {
    r.conflicts.push_back("pick a company (or name a new one)");
  }
  // 2. Pack folder.
  const std::string root(core::text::trim(answers.pack_root));
  // The checks go on with an empty root, but the conflict recorded here means that no plan comes
  // out of them.
  if (root.empty()) r.conflicts.push_back("pick the folder the pack installs into (pack_root)");
  // With the root "/srv/work" and the pack id "Shop Pack" the workspaces go below
  // "/srv/work/shop-pack".
  const fs::path pack_folder = fs::path(root) / slug(manifest.id);
  // 3. Workspaces.
  std::vector<std::string> kept_keys;
  const auto existing = st.app->workspaces.with([](auto& s) { return s.list_workspaces_for(std::nullopt); });
  for (const auto& ws : manifest.workspaces) {
    // Without an include list every workspace is kept; with one, a workspace whose key is not
    // named is passed over.
    if (answers.include.workspaces &&
        std::find(answers.include.workspaces->begin(), answers.include.workspaces->end(), ws.key) ==
            answers.include.workspaces->end())
      continue;
    // Noted before the folder is checked, so a folder conflict does not also produce misleading
    // "not installed" warnings for that workspace's workflows.
    kept_keys.push_back(ws.key);
    std::string name;
    // The folder name comes from the user's placement if it is not blank, else from the manifest's
    // path, else from the key. Each goes through slug, so a placement of "Blog/Posts" becomes the
    // single folder "blog-posts".
    if (auto p = answers.placements.find(ws.key); p != answers.placements.end() && !core::text::is_blank(p->second))
      name = slug(p->second);
    else if (!core::text::is_blank(ws.path)) name = slug(ws.path);
    else name = slug(ws.key);
    const fs::path target = pack_folder / name;
    const std::string target_text = core::text::repair_utf8(target.string());
    // Both sides are compared as repaired text, the form in which the install hands the path to
    // the workspace store.
    auto taken = std::find_if(existing.begin(), existing.end(), [&](const auto& w) { return w.path == target_text; });
    std::error_code ec;
    if (taken != existing.end()) {
      r.conflicts.push_back("folder '" + target_text + "' is already the workspace '" + taken->name +
                            "' — pick another pack folder");
    } else if (fs::exists(target, ec) && fs::is_directory(target, ec) && !fs::is_empty(target, ec)) {
      // A folder that exists but is empty is fine; only one with contents is refused, so the
      // pack's files do not mix with others.
      r.conflicts.push_back("folder '" + target_text + "' already exists and is not empty — pick another pack folder");
    } else {
      plan.workspaces.emplace_back(ws, target);
    }
  }
  // 4. Staff.
  for (const auto& name : filter(read_dir_names(folder / "staff"), answers.include.staff)) {
    // If no staff store is running, the optional is empty and the name counts as free; the install
    // then reports the member as skipped.
    bool exists = staff::run::with_store(*st.app, [&](staff::StaffStore& s) { return s.get(name).has_value(); })
                      .value_or(false);
    if (exists) r.conflicts.push_back("staff '" + name + "' already exists — remove it first or skip it in the wizard");
    else plan.staff.push_back(name);
  }
  // 5. Groups.
  for (const auto& id : filter(read_group_ids(folder / "groups"), answers.include.groups)) {
    if (group_exists(st, id)) r.conflicts.push_back("group '" + id + "' already exists — remove it first or skip it in the wizard");
    else plan.groups.push_back(id);
  }
  // 6. Workflows.
  auto picks = answers.include.workflows ? *answers.include.workflows : read_workflow_picks(folder / "workflows");
  for (const auto& p : picks) {
    // A workflow cannot live without its workspace, but leaving a workspace out is a valid choice,
    // so this is a warning and not a conflict.
    if (std::find(kept_keys.begin(), kept_keys.end(), p.workspace) == kept_keys.end()) {
      r.warnings.push_back("workflow '" + p.id + "' needs workspace '" + p.workspace + "' which is not installed — skipped");
      continue;
    }
    plan.workflows.push_back(p);
  }
  // The invariant callers rely on: a plan is present exactly when the conflict list is empty.
  if (r.conflicts.empty()) r.plan = std::move(plan);
  return r;
}

Response pack_inspect(const ApiState& st, Request& req) {
  auto ct = core::text::ascii_lower(req.header("content-type").value_or(""));
  // The header is lowered for the comparison, so the media type and "boundary=" match in whatever
  // case the client wrote them.
  if (ct.find("multipart/form-data") == std::string::npos || ct.find("boundary=") == std::string::npos)
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  const FormPart* archive = nullptr;
  // If the field occurs more than once, the last one counts.
  for (const auto& p : req.form_parts)
    if (p.name == "archive") archive = &p;
  // A damaged form matters only if the archive did not arrive; once that part is there, an error
  // elsewhere in the form is passed over.
  if (req.form_error && !archive)
    return failure(400, "archive read failed: Error parsing `multipart/form-data` request");
  if (!archive) return failure(400, "multipart field 'archive' is required");
  auto staged = save_uploaded_archive(st, archive->content);
  if (!staged.ok()) return failure(400, staged.error().message);
  auto manifest = pk::parse_manifest(staged->second);
  if (!manifest.ok()) return failure(400, manifest.error().message);
  return describe_staged(st, staged->first, *manifest, staged->second);
}

// Lets the wizard test the requirements again, for instance after the user has connected an
// account. The archive is unpacked once more for its manifest, and the scratch folder goes when
// the function returns.
Response pack_status(const ApiState& st, Request& req) {
  const std::string archive = req.query_param("archive_path").value_or("");
  const std::string company = req.query_param("company_id").value_or("");
  if (archive.empty() || !is_staged_archive(st, archive)) return failure(400, "unknown staged pack");
  ScratchUnpack scratch{staging_dir(st) / ("status-" + stores::new_id())};
  auto manifest = unpack_staged(archive, scratch.folder);
  if (!manifest.ok()) return failure(400, manifest.error().message);
  Json out = Json::object();
  out["ok"] = true;
  out["satisfied"] = satisfied_map(st, company, *manifest);
  return Response::json(200, out);
}

namespace {

struct InstallBody {
  std::string archive_path;
  pk::PackInstallAnswers answers;
};

// Returns nothing on an error and puts the finished response into bad, so bad has meaning only
// when the result is empty. The fields are checked in the same order as in pack_install, so both
// requests answer a wrong body alike.
std::optional<InstallBody> read_install_body(const Request& req, Response& bad) {
  Json j;
  if (auto r = read_json_body(req, j)) {
    bad = *r;
    return std::nullopt;
  }
  if (!j.is_object()) {
    bad = unfit_body("invalid type: expected struct PackInstallBody");
    return std::nullopt;
  }
  const Json* path = core::json::get(j, "archive_path");
  const Json* answers = core::json::get(j, "answers");
  if (!path) {
    bad = unfit_body("missing field `archive_path`");
    return std::nullopt;
  }
  if (!path->is_string()) {
    bad = unfit_body("archive_path: invalid type: expected a string");
    return std::nullopt;
  }
  if (!answers) {
    bad = unfit_body("missing field `answers`");
    return std::nullopt;
  }
  auto parsed = pk::PackInstallAnswers::from_json(*answers);
  if (!parsed.ok()) {
    bad = unfit_body("answers: " + parsed.error().message);
    return std::nullopt;
  }
  return InstallBody{path->get<std::string>(), std::move(*parsed)};
}

}  // namespace

// A dry run of the install: it resolves the same answers but writes only to its scratch folder.
// Conflicts are a normal result here and come back with status 200 and ok set to false, where
// pack_install would answer 409.
Response pack_plan(const ApiState& st, Request& req) {
  Response bad;
  auto body = read_install_body(req, bad);
  if (!body) return bad;
  if (!is_staged_archive(st, body->archive_path))
    return failure(400, "archive_path must be a pack uploaded via /api/packs/inspect");
  ScratchUnpack scratch{staging_dir(st) / ("plan-" + stores::new_id())};
  auto manifest = unpack_staged(body->archive_path, scratch.folder);
  if (!manifest.ok()) return failure(400, manifest.error().message);
  Json satisfied = satisfied_map(st, "default", *manifest);
  auto r = resolve_install(st, scratch.folder, *manifest, body->answers);
  Json planned = Json::array();
  // The plan is absent when there are conflicts, so the list of planned workspaces is then empty.
  if (r.plan)
    for (const auto& [ws, target] : r.plan->workspaces) {
      Json w = Json::object();
      w["key"] = ws.key;
      w["name"] = ws.name;
      w["path"] = core::text::repair_utf8(target.string());
      planned.push_back(std::move(w));
    }
  Json out = Json::object();
  out["ok"] = r.conflicts.empty();
  out["conflicts"] = string_array(r.conflicts);
  out["warnings"] = string_array(r.warnings);
  out["satisfied"] = std::move(satisfied);
  out["planned_workspaces"] = std::move(planned);
  return Response::json(200, out);
}

Response packs_installed(const ApiState& st, Request& req) {
  const std::string company = req.query_param("company_id").value_or("");
  Json list = Json::array();
  for (auto& [id, record] : pk::list_installed_for(st.app->data_dir(), company)) {
    Json item = record.to_json();
    // The registry keeps the id beside the record, not in it, so it is added to each item here.
    item["instance_id"] = id;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["installed"] = std::move(list);
  return Response::json(200, out);
}

Response pack_store_list(const ApiState&, Request&) {
  auto base = addonstore::store_base();
  if (!base.ok()) return addonstore::store_unreachable(base.error().message);
  net::Request get;
  get.method = "GET";
  get.url = *base;
  auto sent = addonstore::StoreClient(std::chrono::seconds(30)).send(std::move(get));
  // The variant holds a string when no reply came at all. That case is reported as unreachable,
  // while a reply with a status outside 200 to 299 becomes a 502 that names the status.
  if (auto* why = std::get_if<std::string>(&sent)) return addonstore::store_unreachable(*why);
  auto& reply = std::get<addonstore::StoreReply>(sent);
  if (reply.status < 200 || reply.status > 299) return failure(502, "store http " + std::to_string(reply.status));
  if (reply.too_large) return failure(502, std::string(addonstore::kTooLargeAnswer));
  auto parsed = core::json::parse(reply.body);
  if (!parsed.ok()) return failure(502, "bad store json: " + parsed.error().message);
  Json packs = Json::array();
  const Json* list = parsed->is_object() ? core::json::get(*parsed, "skills") : nullptr;
  // The list is taken from "skills" first and from "addons" if that is missing or not an array. If
  // neither fits, the answer is an empty list with a count of 0, not an error.
  if (!list || !list->is_array()) list = parsed->is_object() ? core::json::get(*parsed, "addons") : nullptr;
  if (list && list->is_array())
    for (const auto& item : *list)
      if (item.is_object() && core::json::get_string(item, "type") == std::optional<std::string>("pack"))
        packs.push_back(item);
  Json out = Json::object();
  out["ok"] = true;
  // The count has to be read before the array is moved out on the next line.
  out["count"] = packs.size();
  out["packs"] = std::move(packs);
  Json ordered = Json::object();
  // Moves the values into a second object so that they are inserted in the order ok, packs, count.
  for (const char* k : {"ok", "packs", "count"}) ordered[k] = std::move(out[k]);
  return Response::json(200, ordered);
}

// Fetches an archive from the store and then follows the same path as an upload: staged, unpacked,
// parsed and described, so the wizard can go on from either source.
Response pack_store_download(const ApiState& st, Request& req) {
  auto base = addonstore::store_base();
  if (!base.ok()) return addonstore::store_unreachable(base.error().message);
  net::Request get;
  get.method = "GET";
  // The name is encoded because it becomes part of the URL path.
  get.url = *base + "/" + core::text::percent_encode(req.param("name")) + "/download";
  auto sent = addonstore::StoreClient(std::chrono::seconds(120))
                  .send(std::move(get), addonstore::kMaxArchiveBytes, false);
  if (auto* why = std::get_if<std::string>(&sent)) return addonstore::store_unreachable(*why);
  auto& reply = std::get<addonstore::StoreReply>(sent);
  if (reply.status < 200 || reply.status > 299) return failure(502, "store http " + std::to_string(reply.status));
  if (reply.too_large) return failure(502, "download failed: archive larger than 128 MiB");
  if (reply.read_error) return failure(502, "download failed: " + *reply.read_error);
  auto staged = save_uploaded_archive(st, reply.body);
  // A failure to save or unpack answers 500, while an archive without a usable manifest answers
  // 502, since there the store's item is at fault.
  if (!staged.ok()) return failure(500, staged.error().message);
  auto manifest = pk::parse_manifest(staged->second);
  if (!manifest.ok()) return failure(502, "store item is not a valid pack: " + manifest.error().message);
  return describe_staged(st, staged->first, *manifest, staged->second);
}

Response pack_publish(const ApiState& st, Request& req) {
  auto auth = auth_tolvane::load_auth(st.app->data_dir());
  // Checked before the form is looked at, so a user who is not signed in is told that first.
  if (auth.api_token.empty()) return addonstore::not_signed_in();
  std::string name, description, version;
  // An optional tells a missing archive field apart from one that was sent empty; only the missing
  // one is refused here.
  std::optional<std::string> archive;
  for (const auto& p : req.form_parts) {
    if (p.name == "name") name = p.content;
    else if (p.name == "description") description = p.content;
    else if (p.name == "version") version = p.content;
    else if (p.name == "archive") archive = p.content;
  }
  if (!archive) return failure(400, "multipart field 'archive' is required");
  if (core::text::is_blank(name)) return failure(400, "pack name is required");
  // The archive is moved into the call, as it can be large and is not needed afterwards.
  // Description and version are passed on even when empty; only the name must not be blank.
  auto answer = addonstore::upload_to_store(auth.api_token, name, "pack", description, version, std::move(*archive),
                                            std::chrono::seconds(120), true);
  return answer;
}

}  // namespace api::packs
