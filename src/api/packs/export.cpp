// The pack export: a chosen part of one company as a pack archive download.
#include <fstream>
#include <set>
#include <sstream>

#include "api/http/json_body.hpp"
#include "api/packs/packs.hpp"
#include "api/state.hpp"
#include "core/unicode.hpp"
#include "groups/types.hpp"
#include "packs/archive.hpp"
#include "staff/run/run.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "stores/workspaces.hpp"
#include "tools/group_store.hpp"
#include "workflows/store.hpp"

namespace api::packs {

namespace fs = std::filesystem;
namespace pk = ::packs;

namespace {

// Workflow ids are looked up inside one workspace, so a pick carries both parts; pack_export
// considers a ref only while it handles the workspace with that id.
struct WorkflowRef {
  std::string workspace, id;
};

// The request after its types are checked. Only company_id must be present; a list left out stays
// empty and selects nothing of its kind, so there is no "export everything" default.
struct ExportBody {
  std::string company_id, name, description;
  std::vector<std::string> workspaces, staff, groups;
  std::vector<WorkflowRef> workflows;
};

// Reads an optional list strictly. A missing or null key gives an empty list, while one wrong
// element fails the whole request: ["a", 3] is an error here, not {"a"}.
core::Result<std::vector<std::string>> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  const Json* v = core::json::get(j, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return core::fail(std::string(key) + ": invalid type: expected a sequence");
  for (const auto& e : *v) {
    if (!e.is_string()) return core::fail(std::string(key) + ": invalid type: expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Checks field by field and stops at the first problem, so the caller gets one message that names
// the offending key. Unknown keys are ignored.
core::Result<ExportBody> read_export_body(const Json& j) {
  if (!j.is_object()) return core::fail("invalid type: expected struct PackExportBody");
  ExportBody b;
  const Json* company = core::json::get(j, "company_id");
  if (!company) return core::fail("missing field `company_id`");
  if (!company->is_string()) return core::fail("company_id: invalid type: expected a string");
  b.company_id = company->get<std::string>();
  // Each pair couples a JSON key with a pointer to the field it fills, so both optional strings
  // share one check. Null counts as absent and leaves the field empty.
  for (auto [key, slot] : {std::pair{"name", &b.name}, std::pair{"description", &b.description}}) {
    const Json* v = core::json::get(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return core::fail(std::string(key) + ": invalid type: expected a string");
    *slot = v->get<std::string>();
  }
  for (auto [key, slot] : {std::pair{"workspaces", &b.workspaces}, std::pair{"staff", &b.staff},
                           std::pair{"groups", &b.groups}}) {
    auto list = strings(j, key);
    if (!list.ok()) return list.error();
    *slot = std::move(*list);
  }
  if (const Json* v = core::json::get(j, "workflows"); v && !v->is_null()) {
    if (!v->is_array()) return core::fail("workflows: invalid type: expected a sequence");
    for (const auto& e : *v) {
      // The conditional keeps get_string away from elements that are not objects; these end in the
      // same error as an object lacking one of the two strings.
      auto ws = e.is_object() ? core::json::get_string(e, "workspace") : std::nullopt;
      auto id = e.is_object() ? core::json::get_string(e, "id") : std::nullopt;
      if (!ws || !id) return core::fail("workflows: expected objects with `workspace` and `id`");
      b.workflows.push_back({*ws, *id});
    }
  }
  return b;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every string value that is exactly an exported workspace id becomes its placeholder.
void to_placeholders(Json& value, const std::vector<std::string>& ids) {
  // Only a whole-string match is replaced: with id "w1" exported, the value "w1" changes but "see
  // w1" stays. Object keys are left alone, because iterating an object here yields its values.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The right side builds a new string before the assignment, so the reference into value is
    // still good while it is read.
    if (contains(ids, text)) value = std::string(pk::kWorkspacePlaceholder) + text;
  } else if (value.is_array() || value.is_object()) {
    // Taking elements by reference is what makes the change land in the document itself; a copy
    // would be edited and dropped.
    for (auto& e : value) to_placeholders(e, ids);
  }
}

// Maps a connector name to the setup step the installing side has to do by hand. The ids chosen
// here are the ones requirement_satisfied tests for under the "channel" kind; a connector outside
// the list gives nothing and adds no requirement.
std::optional<pk::PackRequirement> connector_requirement(const std::string& connector) {
  const std::string bale = "Log the Zaderurud into Bale once (Zaderurud → Web apps) — used to publish posts.";
  if (connector == "zelm-email")
    return pk::PackRequirement{"channel", "email-account", "Email account",
                               "Connect an email account (Settings → Email) — used for the newsletter and outreach steps.",
                               false};
  if (connector == "zelm-mobile")
    return pk::PackRequirement{"channel", "manager-app", "Manager mobile app",
                               "Pair the manager's phone for approvals and notifications.", false};
  // Two connectors share one requirement id, so a pack that uses both still lists the step once
  // after add_requirement has dropped the repeat.
  if (connector == "zelm-whatsapp" || connector == "secretary-webapp")
    return pk::PackRequirement{"channel", "webapp-bale", "Bale (web)", bale, false};
  return std::nullopt;
}

bool header_safe(std::string_view v) {
  // Bytes are read as unsigned so that UTF-8 bytes of 0x80 and above pass; as signed chars they
  // would be negative and fail the "< 0x20" test. A line feed (0x0a) or DEL is refused, a tab is
  // allowed.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

// Loads every published workflow of a workspace that can be read and parsed. Bad files are skipped
// without a message, and a missing folder sets ec before the loop starts, giving an empty list.
// The order is that of the directory, which is unspecified.
std::vector<workflows::Workflow> published_workflows(const workflows::WorkflowStore& store, const std::string& workspace) {
  std::vector<workflows::Workflow> out;
  std::error_code ec;
  fs::directory_iterator it(store.published_dir(workspace), ec);
  // Uses the error_code form of increment so that a failing directory ends the scan instead of
  // throwing out of the request.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::string text;
    if (!read_text(it->path(), text)) continue;
    auto p = workflows::Published::from_text(text);
    if (p.ok()) out.push_back(std::move(p->doc));
  }
  return out;
}

// Selects first, then fills the manifest, then adds the files, and turns the builder into the
// response at the end. Names in the request that match nothing in the company are passed over
// without an error; only an unknown company answers 404.
Response pack_export(const ApiState& st, Request& req) {
  Json j;
  if (auto r = read_json_body(req, j)) return *r;
  auto body = read_export_body(j);
  if (!body.ok()) return unfit_body(body.error().message);
  auto& app = *st.app;
  // The lookup and the later steps use the resolved id, while the 404 message quotes the id as the
  // client sent it.
  const std::string company_id = app.companies.with([&](auto& s) { return s.resolve(body->company_id); });
  auto company = app.companies.with([&](auto& s) { return s.get(company_id); });
  if (!company) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = "company '" + body->company_id + "' not found";
    return Response::json(404, out);
  }
  std::vector<staff::Staff> members;
  // The optional is empty when no staff store runs in this process; the export then goes on
  // without staff.
  if (auto all = staff::run::with_store(app, [&](staff::StaffStore& s) { return s.list_for(company_id); }))
    for (auto& m : *all)
      if (contains(body->staff, m.name)) members.push_back(std::move(m));
  std::vector<models::Workspace> workspaces;
  // The loop starts from the company's own workspaces and tests them against the request, so an id
  // that belongs to another company cannot bring its files into the pack.
  for (auto& w : app.workspaces.with([&](auto& s) { return s.list_workspaces_for(company_id); }))
    if (contains(body->workspaces, w.id)) workspaces.push_back(std::move(w));
  // The ids really exported, not the ids asked for. Rooms, assignments and placeholders below are
  // all judged by this list.
  std::vector<std::string> ws_ids;
  for (const auto& w : workspaces) ws_ids.push_back(w.id);
  std::vector<groups::types::Group> rooms;
  if (auto g = app.services.get<tools::Groups>(app_state::service_name::groups))
    if (auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(g->store)) {
      std::vector<groups::types::Group> all;
      {
        // The shared store is read under its lock, and the filtering runs on the local list after
        // the lock is released.
        std::lock_guard lock(*g->lock);
        all = store->list_for(company_id);
      }
      // A room tied to a workspace goes along only if that workspace does too, since its reference
      // could not be resolved at install. A room with no workspace needs only to be picked.
      for (auto& r : all)
        if (contains(body->groups, r.id) && (r.workspace.empty() || contains(ws_ids, r.workspace)))
          rooms.push_back(std::move(r));
    }

  pk::PackManifest manifest;
  manifest.format = 1;
  // The workspace id becomes the key that ties the pack together: the files, workflows and
  // placeholders all use it, and the install maps it to a new id.
  for (const auto& w : workspaces) manifest.workspaces.push_back({w.id, w.name, slug(w.name)});
  auto add_requirement = [&](pk::PackRequirement r) {
    // The first requirement with an id wins. Two staff members with the same skill therefore
    // produce one entry.
    for (const auto& have : manifest.requirements)
      if (have.id == r.id) return;
    manifest.requirements.push_back(std::move(r));
  };
  for (const auto& c : pk::connectors_for_workspaces(app.data_dir(), ws_ids))
    if (auto r = connector_requirement(c)) add_requirement(*r);
  for (const auto& m : members)
    for (const auto& skill : m.skills)
      add_requirement({"skill", skill, "Skill: " + skill, "Installs automatically from the store during setup.", false});
  // The company is read again for its name; if it has gone since the first lookup, the id stands
  // in.
  auto again = app.companies.with([&](auto& s) { return s.get(company_id); });
  manifest.company_name = again ? again->name : company_id;
  std::string name(core::text::trim(body->name));
  // A blank name falls back to the company's: "Acme" gives "Acme pack", whose slug "acme-pack"
  // becomes the pack id.
  if (name.empty()) name = manifest.company_name + " pack";
  manifest.name = name;
  manifest.id = slug(name);
  manifest.description = body->description;
  manifest.version = "1.0.0";
  for (const auto& m : members) manifest.staff.push_back(m.name);
  const std::string pack_id = manifest.id;
  // The builder is given the manifest here, so entries have to be in it before this line.
  pk::PackBuilder builder(manifest);

  for (const auto& m : members) {
    Json s = Json::object();
    s["name"] = m.name;
    s["title"] = m.title;
    s["model"] = m.model;
    s["skills"] = m.skills;
    s["enabled"] = m.enabled;
    s["guard_scope"] = m.guard.scope;
    s["confirm_on"] = m.guard.confirm_on;
    Json assignments = Json::array();
    for (const auto& a : m.assignments) {
      // Assignments to workspaces outside the pack are left out, as the install would have no new
      // id for them.
      if (!contains(ws_ids, a.workspace)) continue;
      Json e = Json::object();
      // Written in the form install_staff expects: it strips the placeholder prefix and looks up
      // the remaining id among the installed workspaces.
      e["workspace"] = std::string(pk::kWorkspacePlaceholder) + a.workspace;
      e["task"] = a.task;
      e["channels"] = a.channels;
      assignments.push_back(std::move(e));
    }
    s["assignments"] = std::move(assignments);
    // The folder name is the member's identity in the pack; the install takes the name from it
    // rather than from the "name" field.
    builder.add_file("staff/" + m.name + "/staff.json", core::json::dump_pretty(s));
    std::string text;
    if (read_text(m.dir / "persona.md", text)) builder.add_file("staff/" + m.name + "/persona.md", text);
    // Whatever the brief is called in the member's folder, it is packed under the fixed name
    // brief.md, which is where install_staff reads it.
    if (!m.brief.empty() && read_text(m.dir / m.brief, text)) builder.add_file("staff/" + m.name + "/brief.md", text);
  }
  for (const auto& r : rooms) {
    Json doc = r.to_json();
    to_placeholders(doc, ws_ids);
    builder.add_file("groups/" + r.id + ".json", core::json::dump_pretty(doc));
  }
  const workflows::WorkflowStore flows(app.data_dir());
  for (const auto& w : workspaces)
    for (const auto& ref : body->workflows) {
      if (ref.workspace != w.id) continue;
      // A draft takes precedence over a published copy; the published folder is scanned only when
      // no draft exists.
      std::optional<workflows::Workflow> wf = flows.get_draft(w.id, ref.id);
      if (!wf)
        for (auto& p : published_workflows(flows, w.id))
          if (p.id == ref.id) {
            wf = std::move(p);
            break;
          }
      // Refs that match nothing and workflows flagged as system are left out without a warning.
      if (!wf || wf->meta.system) continue;
      Json doc = wf->to_json();
      to_placeholders(doc, ws_ids);
      builder.add_file("workflows/" + w.id + "/" + ref.id + ".json", core::json::dump_pretty(doc));
    }
  unsigned walked = 0;
  for (const auto& w : workspaces) {
    std::error_code ec;
    if (!fs::is_directory(w.path, ec)) continue;
    unsigned count = 0;
    pk::walk(w.path, w.path, w.id, builder, count, 0);
    walked += count;
  }
  auto [archive, skipped] = std::move(builder).finish();
  std::vector<std::string> warnings = skipped;
  // Reported only when workspaces were chosen but not one file was counted; a pack of staff or
  // rooms alone is no reason to warn.
  if (!workspaces.empty() && walked == 0) warnings.push_back("no workspace files were packed (workspaces have no files yet)");
  std::string joined;
  for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
  const std::string disposition = "attachment; filename=\"" + slug(name) + ".zip\"";
  // The warnings may carry text taken from names, so the values are checked before they become
  // headers; a control character would break the header lines.
  if (!header_safe(joined) || !header_safe(disposition) || !header_safe(pack_id)) return Response::empty(500);
  Response out = Response::text(200, std::move(archive), "application/zip");
  out.set_header("content-disposition", disposition);
  out.set_header("x-pack-id", pack_id);
  out.set_header("x-pack-warnings", joined);
  return out;
}

}  // namespace api::packs
