// The pack install from staging: the wizard's answers planned once more, then the company,
// workspaces with their files, staff, rooms, workflows, the Zaderurud's assignments, the
// settings note and the registry record.
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/http/json_body.hpp"
#include "api/packs/packs.hpp"
#include "api/state.hpp"
#include "core/unicode.hpp"
#include "groups/types.hpp"
#include "packs/archive.hpp"
#include "packs/registry.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "staff/run/run.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"
#include "stores/workspaces.hpp"
#include "tools/group_store.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace api::packs {

namespace fs = std::filesystem;
namespace pk = ::packs;

namespace {

// One install at a time, from planning to the registry save: two installs planned at once
// would both find the same folders free.
std::mutex& install_lock() {
  static std::mutex mu;
  return mu;
}

// Carries the HTTP status and text of an install that stopped; pack_install passes both to
// failure(). Problems with single staff members, rooms or workflows do not use it but become
// warnings.
struct InstallFailure {
  int status;
  std::string message;
};

// The lenient reader for files inside a pack: anything but an array gives an empty list, and
// elements that are not strings are dropped, so ["a", 3, "b"] gives {"a", "b"}.
std::vector<std::string> string_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (const Json* v = core::json::get(j, key); v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// Copies depth first, merging into what is already there. The target folder itself must exist
// before the call; only subfolders are created here. Entries that are neither a folder nor a
// regular file are ignored.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Each entry has its own error code, so one file that cannot be copied does not end the loop;
    // ec belongs to the iterator and does end it.
    std::error_code e;
    const fs::path target = to / it->path().filename();
    if (it->is_directory(e)) {
      fs::create_directories(target, e);
      copy_tree(it->path(), target);
    } else if (it->is_regular_file(e)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, e);
    }
  }
}

// Creates one staff member from its folder in the pack. The keys map leads from the pack's
// workspace keys to the new record ids, so workspaces must be installed first. A returned failure
// becomes a "skipped" warning in the caller and the remaining staff go on.
core::Status install_staff(app_state::AppState& app, const fs::path& folder, const std::string& company,
                           const std::map<std::string, std::string>& keys, std::vector<std::string>& warnings) {
  const std::string name = folder.filename().string();
  std::string text, error;
  if (!read_text(folder / "staff.json", text, &error)) return core::fail("cannot read staff.json: " + error);
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return core::fail("invalid staff.json: " + parsed.error().message);
  const Json& j = *parsed;
  std::string persona, brief;
  // Both texts are optional. read_text leaves its output untouched on failure, so a missing file
  // means an empty string.
  read_text(folder / "persona.md", persona);
  read_text(folder / "brief.md", brief);
  staff::StaffWriteRequest req;
  req.name = name;
  req.title = core::json::get_string(j, "title").value_or(name);
  req.company = company;
  req.model = core::json::get_string(j, "model").value_or("");
  req.skills = string_list(j, "skills");
  const Json* enabled = core::json::get(j, "enabled");
  // A missing or non-boolean flag counts as enabled.
  req.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
  req.guard_scope = string_list(j, "guard_scope");
  req.confirm_on = string_list(j, "confirm_on");
  req.brief = brief;
  if (const Json* list = core::json::get(j, "assignments"); list && list->is_array())
    for (const auto& a : *list) {
      if (!a.is_object()) continue;
      std::string ws = core::json::get_string(a, "workspace").value_or("");
      // Turns a reference back into the plain key: the prefix followed by "w1" becomes "w1", which
      // keys then maps to the new workspace id. A value without the prefix is looked up as it
      // stands.
      if (ws.starts_with(pk::kWorkspacePlaceholder)) ws.erase(0, pk::kWorkspacePlaceholder.size());
      auto it = keys.find(ws);
      if (it == keys.end()) {
        // The member is still created, just without this assignment; this is the normal case when
        // the user left a workspace out.
        warnings.push_back("staff '" + name + "': assignment for unknown workspace '" + ws + "' dropped");
        continue;
      }
      staff::StaffAssignment sa;
      sa.workspace = it->second;
      sa.task = core::json::get_string(a, "task").value_or("");
      sa.channels = string_list(a, "channels");
      // The export writes no enabled flag for assignments, so they all start switched on.
      sa.enabled = true;
      req.assignments.push_back(std::move(sa));
    }
  // Two layers of failure come back: an empty outer optional means no staff store is running, and
  // a failed inner result means the store refused the request. The lambda names its return type
  // because its returns differ in type.
  auto made = staff::run::with_store(app, [&](staff::StaffStore& s) -> core::Result<std::filesystem::path> {
    auto m = s.create(req);
    if (!m.ok()) return core::fail(m.error().message);
    // The folder is built from the name the store returned, not from the one requested, so the
    // persona lands beside the record just made.
    return s.staff_dir() / m->name;
  });
  if (!made) return core::fail("the staff store is not running in this process");
  if (!made->ok()) return core::fail(made->error().message);
  if (!core::text::is_blank(persona)) {
    std::ofstream out(**made / "persona.md", std::ios::binary | std::ios::trunc);
    out << persona;
    // Closing before the test flushes the buffer, so a write error such as a full disk is seen
    // here.
    out.close();
    if (!out) return core::fail("cannot write persona.md: " + std::generic_category().message(errno));
  }
  return {};
}

namespace {

// Runs the install in dependency order: the company gives the id for workspaces, and the
// workspaces give the key map that staff, rooms and workflows need. Must be called with
// install_lock held, since the plan is only good while no other install takes the same folders or
// names.
std::variant<pk::PackInstallResult, InstallFailure> install_from_staging(const ApiState& st, const fs::path& folder,
                                                                         const pk::PackManifest& manifest,
                                                                         const pk::PackInstallAnswers& answers) {
  auto& app = *st.app;
  // The plan is worked out afresh from the answers, because names or folders may have been taken
  // since the wizard showed its own plan. A conflict returns 409 before anything is created.
  auto resolution = resolve_install(st, folder, manifest, answers);
  if (!resolution.conflicts.empty()) {
    std::string joined;
    for (const auto& c : resolution.conflicts) joined += (joined.empty() ? "" : "; ") + c;
    return InstallFailure{409, joined};
  }
  if (!resolution.plan) return InstallFailure{400, "invalid install plan"};
  const ResolvedInstall& plan = *resolution.plan;
  pk::PackInstallResult result;
  result.warnings = resolution.warnings;

  // Company.
  if (plan.create_company) {
    auto made = app.companies.with([&](auto& s) { return s.create(plan.company_name); });
    if (!made.ok()) return InstallFailure{400, made.error().message};
    result.company_id = made->id;
    result.company_name = made->name;
    result.company_created = true;
  } else {
    result.company_id = plan.company_id;
    result.company_name = plan.company_name;
  }
  const std::string company = result.company_id;

  // Workspaces.
  std::map<std::string, std::string> keys;
  // Each round makes the folder, the record and the copy, then enters the new id into keys under
  // the pack's key.
  for (const auto& [ws, target] : plan.workspaces) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return InstallFailure{500, "cannot create " + target.string() + ": " + ec.message()};
    // The same repaired form resolve_install uses when it compares a target folder with the paths
    // of existing workspaces.
    const std::string path = core::text::repair_utf8(target.string());
    auto record = app.workspaces.with([&](auto& s) { return s.create_workspace_for(ws.name, path, company); });
    // The key comes from the manifest and becomes part of a path, so it has to be a plain name
    // before it is joined. A workspace without a files folder is installed empty.
    if (pk::is_plain_name(ws.key) && fs::is_directory(folder / "files" / ws.key, ec))
      copy_tree(folder / "files" / ws.key, target);
    keys[ws.key] = record.id;
    result.workspaces.push_back({ws.key, record.id, record.name, record.path});
  }

  // Staff.
  for (const auto& name : plan.staff) {
    // Passes result.warnings along so that dropped assignments are reported even for members that
    // install well.
    auto s = install_staff(app, folder / "staff" / name, company, keys, result.warnings);
    if (s.ok()) result.staff.push_back(name);
    else result.warnings.push_back("staff '" + name + "' skipped: " + s.error().message);
  }

  // Rooms.
  bool auto_join = false;
  // Without a secretary manager auto_join stays false and no room gets the extra member.
  if (auto secretary = secretary::manager_of(app)) auto_join = secretary->load_for(company).auto_join_groups;
  auto rooms = app.services.get<tools::Groups>(app_state::service_name::groups);
  // Null when the groups service is absent or its store is of another type; the rooms are then
  // still parsed, and each ends in a warning.
  auto group_store = rooms ? std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store) : nullptr;
  for (const auto& id : plan.groups) {
    std::string text;
    // The read result is not tested here: a file that cannot be read leaves text empty, which is
    // not valid JSON, so it is reported as an invalid group below.
    read_text(folder / "groups" / (id + ".json"), text);
    auto parsed = core::json::parse(text);
    if (!parsed.ok()) {
      result.warnings.push_back("group '" + id + "' invalid: " + parsed.error().message);
      continue;
    }
    // References are rewritten in the raw JSON, before it is parsed into a Group, so the group is
    // built with the ids of this installation.
    pk::rewrite_workspace_refs(*parsed, keys);
    auto group = groups::types::Group::from_json(*parsed);
    if (!group.ok()) {
      result.warnings.push_back("group '" + id + "' invalid: " + group.error().message);
      continue;
    }
    const std::string now = stores::now_iso();
    // The file name is the id that resolve_install checked for conflicts, so it overrides the id
    // inside the document. The company and dates are replaced too, since those in the file
    // describe the exporting side.
    group->id = id;
    group->company_id = company;
    group->created_at = now;
    group->updated_at = now;
    group->enabled = true;
    // Adds the secretary at most once; emplace also keeps a priority the pack already set for it.
    if (auto_join && std::find(group->members.begin(), group->members.end(), "secretary") == group->members.end()) {
      group->members.push_back("secretary");
      group->member_priorities.emplace("secretary", 0);
    }
    // Starts as a failure and is overwritten only if there is a store to save to, so both cases
    // share the reporting below.
    core::Status saved = core::fail("the rooms store is not running in this process");
    if (group_store) {
      std::lock_guard g(*rooms->lock);
      saved = group_store->save(*group);
    }
    if (saved.ok()) result.groups.push_back(id);
    else result.warnings.push_back("group '" + id + "' not saved: " + saved.error().message);
  }

  // Workflows.
  const workflows::WorkflowStore flows(app.data_dir());
  const workflows::WorkflowEngine engine(app.data_dir());
  for (const auto& pick : plan.workflows) {
    auto ws = keys.find(pick.workspace);
    std::string text;
    // Picks can come straight from the user's answers, so both parts must be plain names before a
    // path is built from them. The tests run left to right, and the file is touched only after the
    // names have passed.
    if (ws == keys.end() || !pk::is_plain_name(pick.workspace) || !pk::is_plain_name(pick.id) ||
        !read_text(folder / "workflows" / pick.workspace / (pick.id + ".json"), text)) {
      result.warnings.push_back("workflow '" + pick.id + "' file missing — skipped");
      continue;
    }
    auto parsed = core::json::parse(text);
    if (!parsed.ok()) {
      result.warnings.push_back("workflow '" + pick.id + "' invalid: " + parsed.error().message);
      continue;
    }
    pk::rewrite_workspace_refs(*parsed, keys);
    auto wf = workflows::Workflow::from_json(*parsed);
    if (!wf.ok()) {
      result.warnings.push_back("workflow '" + pick.id + "' invalid: " + wf.error().message);
      continue;
    }
    bool published = false;
    // The draft is stored first and publishing is tried only if that worked. A workflow that
    // cannot be published yet therefore remains as a draft, with a warning and published left
    // false.
    if (auto saved = flows.save_draft(ws->second, *wf); !saved.ok()) {
      result.warnings.push_back("workflow '" + wf->id + "' draft failed: " + saved.error().message);
    } else if (auto v = engine.publish(app, ws->second, *wf); !v.ok()) {
      result.warnings.push_back("workflow '" + wf->id + "' saved as draft (not published yet): " + v.error().message);
    } else {
      published = true;
    }
    result.workflows.push_back({wf->id, ws->second, published});
  }

  secretary::workspace::ensure_workspace_assignments(app);

  for (const auto& r : manifest.requirements) {
    // Steps the user ticked off are taken as done without a check. The others are tested now,
    // after the install, and only those still open are returned as remaining.
    if (std::find(answers.requirements_done.begin(), answers.requirements_done.end(), r.id) !=
        answers.requirements_done.end())
      continue;
    if (!requirement_satisfied(st, company, r)) result.remaining.push_back(r);
  }

  // The note goes into the first installed workspace, so it needs at least one workspace as well
  // as at least one setting.
  if (answers.settings.is_object() && !answers.settings.empty() && !result.workspaces.empty()) {
    std::string lines;
    for (const auto& [k, v] : answers.settings.items()) {
      if (!lines.empty()) lines += "\n";
      // Strings are written bare and other values as compact JSON: {"tone": "warm", "posts": 3}
      // gives "- tone: warm" and "- posts: 3".
      lines += "- " + k + ": " + (v.is_string() ? v.get<std::string>() : core::json::dump_compact(v));
    }
    std::ofstream out(fs::path(result.workspaces.front().path) / "index.md", std::ios::binary | std::ios::trunc);
    out << "# Pack settings (" << manifest.id << ")\n\n" << lines << "\n";
  }

  // The id belongs to this one installation, not to the pack, so repeated installs of a pack get
  // separate records.
  result.instance_id = stores::new_id();
  pk::PackInstallRecord record;
  record.pack = manifest.id;
  record.name = manifest.name;
  record.version = manifest.version;
  record.company_id = company;
  record.installed_at = stores::now_iso();
  // The lists come from result rather than from the plan, so staff and rooms that were skipped are
  // not recorded as installed.
  record.workspaces = result.workspaces;
  record.staff = result.staff;
  record.groups = result.groups;
  record.workflows = result.workflows;
  record.requirements_done = answers.requirements_done;
  record.settings = answers.settings;
  pk::add_install_record(app.data_dir(), result.instance_id, std::move(record));
  return result;
}

}  // namespace

// Unpacks outside the lock and plans and installs inside it. Body errors are answered first, then
// the archive path is checked, and only then is anything read from disk.
Response pack_install(const ApiState& st, Request& req) {
  Json j;
  if (auto r = read_json_body(req, j)) return *r;
  if (!j.is_object()) return unfit_body("invalid type: expected struct PackInstallBody");
  const Json* path_v = core::json::get(j, "archive_path");
  const Json* answers_v = core::json::get(j, "answers");
  if (!path_v) return unfit_body("missing field `archive_path`");
  if (!path_v->is_string()) return unfit_body("archive_path: invalid type: expected a string");
  if (!answers_v) return unfit_body("missing field `answers`");
  auto answers = pk::PackInstallAnswers::from_json(*answers_v);
  if (!answers.ok()) return unfit_body("answers: " + answers.error().message);
  const fs::path archive = path_v->get<std::string>();
  // The path is supplied by the client, so it must point to an archive in the staging folder
  // before it is opened.
  if (!is_staged_archive(st, archive)) return failure(400, "archive_path must be a pack uploaded via /api/packs/inspect");

  std::string bytes, error;
  if (!read_text(archive, bytes, &error)) return failure(400, "cannot read archive: " + error);
  // A fresh id per request keeps two installs of the same archive from unpacking into one folder.
  const fs::path folder = st.app->data_dir() / "tmp" / "packs" / ("install-" + stores::new_id());
  // Removes the unpacked folder and the staged archive together. The error_code overloads keep the
  // destructor from throwing on a file system error.
  struct Cleanup {
    fs::path folder, archive;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
      fs::remove(archive, ec);
    }
  };
  if (auto s = pk::extract_pack_bytes(bytes, folder); !s.ok()) {
    // The install folder goes when extraction fails; the staged archive stays for another try.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failure(400, "extract failed: " + s.error().message);
  }
  auto manifest = pk::parse_manifest(folder);
  if (!manifest.ok()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failure(400, manifest.error().message);
  }
  // Taken only after extraction, so slow unpacking does not hold up other installs; held until the
  // function returns.
  std::unique_lock lock(install_lock());
  // Another install may have taken this archive while this one waited.
  if (!is_staged_archive(st, archive)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failure(400, "archive_path must be a pack uploaded via /api/packs/inspect");
  }
  // Declared after the lock and therefore destroyed before it is released: the next waiting
  // install already finds the archive gone. From here on a staged archive is used up, whether the
  // install succeeds or fails.
  const Cleanup cleanup{folder, archive};
  auto outcome = install_from_staging(st, folder, *manifest, *answers);
  if (auto* f = std::get_if<InstallFailure>(&outcome)) return failure(f->status, f->message);
  return Response::json(200, std::get<pk::PackInstallResult>(outcome).to_json());
}

}  // namespace api::packs
