/*
 * Answers the workspace requests by turning each one into short calls on the stores of the
 * application state, each made inside that store's `with`. The handlers that take a body read and
 * check it first and leave with a refusal before any store is asked or changed. Workspaces and
 * their settings sit in two stores under the same id, so the settings handlers first ask the
 * workspace store whether the id exists, and a deletion goes to both. Reads and changes answer
 * with the record or settings that the store handed back.
 */
#include "api/workspaces/workspaces.hpp"

#include <limits>
#include <set>

#include "api/companies/companies.hpp"
#include "api/http/json_body.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"

namespace api::workspaces {

namespace {

using core::json::Need;
namespace ws = stores::workspaces;

Response error_body(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return Response::json(status, body);
}

Response not_found() { return error_body(404, "Workspace not found"); }

std::map<std::string, std::string> query_map(const Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.query) out.emplace(k, v);  // the first value of a repeated key
  return out;
}

// The company of a change: a non-blank `company_id` resolved in the store, else none.
std::optional<std::string> resolved_company(const ApiState& st, const std::optional<std::string>& given) {
  // A missing, null or blank `company_id` ends here without asking the store. update_workspace
  // then passes no company on, the same as when the member was left out.
  if (!given || core::text::is_blank(*given)) return std::nullopt;
  return st.app->companies.with([&](const ::companies::CompanyStore& s) { return s.resolve(*given); });
}

// Reads an optional member that must be a string when present and not null.
core::Status optional_text(const Json& body, const char* key, std::optional<std::string>& out) {
  // Absent and null both leave `out` unset, which update_workspace takes as "no change". An empty
  // string counts as present and is passed on as a value.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string("invalid type for `") + key + "`: expected a string");
  out = it->get<std::string>();
  return {};
}

// Member names given twice in an object (the body parser keeps them).
std::optional<std::string> repeated_member(const Json& body) {
  std::set<std::string> seen;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!seen.insert(it.key()).second) return it.key();
  return std::nullopt;
}

}  // namespace

std::string request_company(const ApiState& st, const Request& req, const std::string& fallback) {
  return api::request_company_with(st, req, query_map(req), fallback);
}

Response list_workspaces(const ApiState& st, Request& req) {
  // No body is read for a list, so the company comes from the header or the query; the empty
  // fallback stands for none given.
  const std::string company = request_company(st, req, "");
  Json out = Json::array();
  for (const auto& w : st.app->workspaces.with([&](const ws::WorkspaceStore& s) {
         return s.list_workspaces_for(std::optional<std::string_view>(company));
       }))
    out.push_back(w.to_json());
  return Response::json(200, out);
}

Response create_workspace(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string name, path, company_id;
  core::json::RecordReader r("CreateWorkspaceRequest");
  r.field("name", name, Need::Required).field("path", path, Need::Required).field("company_id", company_id);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  // The body's `company_id` ranks last: it is the fallback, used when neither the header nor the
  // query names a company. Left out of the body, it is the empty string.
  const std::string company = request_company(st, req, company_id);
  // The path test and the insertion happen under one hold of the store's lock, so two
  // creations for one folder cannot both succeed.
  std::optional<models::Workspace> existing;
  models::Workspace made;
  st.app->workspaces.with([&](ws::WorkspaceStore& s) {
    // The lookup is given the path and no company, while the insertion gets both. Exactly one of
    // `existing` and `made` is filled, and the reply is built from it after the store is released.
    existing = s.find_workspace_by_path(path);
    if (!existing) made = s.create_workspace_for(name, path, company);
  });
  // A conflict returns before the assignments below are touched, since nothing was added. The
  // reply carries the workspace that was found, so the client learns its id without a second
  // request.
  if (existing) {
    Json out = Json::object();
    out["error"] = "A workspace with this path already exists";
    out["existing"] = existing->to_json();
    return Response::json(409, out);
  }
  // A new company's Zaderurud workspace and channel filing follow the new workspace.
  secretary::workspace::ensure_workspace_assignments(*st.app);
  return Response::json(200, made.to_json());
}

Response get_workspace(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid");
  auto w = st.app->workspaces.with([&](const ws::WorkspaceStore& s) { return s.get_workspace(wid); });
  if (!w) return not_found();
  return Response::json(200, w->to_json());
}

Response update_workspace(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // The steps below look members up by name, which an array or a number does not have, so anything
  // but an object is turned away first.
  if (!body.is_object()) return unfit_body("invalid type: expected struct UpdateWorkspaceRequest");
  // A repeat matters for the three members that are read here; {"x":1,"x":2,"name":"a"} still
  // passes as a change of the name.
  if (auto twice = repeated_member(body); twice && (*twice == "name" || *twice == "path" || *twice == "company_id"))
    return unfit_body("duplicate field `" + *twice + "`");
  std::optional<std::string> name, path, company_id;
  // Each slot points at one of the three locals above, so the loop fills them in place. The first
  // member of a wrong type, such as a name of 5, ends the request with nothing changed.
  for (auto [key, slot] : {std::pair{"name", &name}, std::pair{"path", &path}, std::pair{"company_id", &company_id}})
    if (auto read = optional_text(body, key, *slot); !read.ok()) return unfit_body(read.error().message);
  // The company store is asked and released before the workspace store is entered, so the two
  // holds do not nest.
  const std::optional<std::string> company = resolved_company(st, company_id);
  const std::string wid = req.param("wid");
  auto changed = st.app->workspaces.with([&](ws::WorkspaceStore& s) {
    // Turns a set string into a view of it and an unset one into none, keeping "no change" apart
    // from an empty value. The views point into `name`, `path` and `company`, which outlive the
    // call.
    auto view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    return s.update_workspace_full(wid, view(name), view(path), view(company));
  });
  if (!changed) return not_found();
  return Response::json(200, changed->to_json());
}

Response delete_workspace(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid");
  // Neither call's result is looked at, so the reply does not tell whether the id had a workspace.
  // With the workspace gone first, the settings handlers already answer 404 for the id while its
  // settings are being removed.
  st.app->workspaces.with([&](ws::WorkspaceStore& s) { s.delete_workspace(wid); });
  st.app->workspace_settings.with([&](ws::WorkspaceSettingsStore& s) { s.remove(wid); });
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}

Json workspace_settings_value(const ws::WorkspaceSettings& s) {
  Json out = Json::object();
  out["disabled_skills"] = s.disabled_skills;
  // The test is on the optional, not on its value: a stored false goes out as false and a stored 0
  // as 0, and null means unset. Both arms are wrapped in Json because the conditional needs one
  // common type.
  out["retro_enabled"] = s.retro_enabled ? Json(*s.retro_enabled) : Json(nullptr);
  out["retro_min_turns"] = s.retro_min_turns ? Json(*s.retro_min_turns) : Json(nullptr);
  out["retro_cooldown_secs"] = s.retro_cooldown_secs ? Json(*s.retro_cooldown_secs) : Json(nullptr);
  return out;
}

namespace {

bool workspace_exists(const ApiState& st, const std::string& wid) {
  return st.app->workspaces.with([&](const ws::WorkspaceStore& s) { return s.get_workspace(wid).has_value(); });
}

// A whole number from 0 to `max`; fractions, negatives and larger numbers are refused.
core::Result<uint64_t> bounded(const Json& v, const char* key, uint64_t max) {
  const std::string where = std::string(" for `") + key + "`";
  // Unsigned values are tried first, because one above the signed 64-bit maximum does not fit the
  // int64_t read of the next test.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return v.get<uint64_t>();
  // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615, which would
  // pass when `max` is that large.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max)
    return static_cast<uint64_t>(v.get<int64_t>());
  // A number that gets this far is out of range or not whole. For `retro_min_turns`, 4294967296
  // gives "invalid value: 4294967296, expected an integer from 0 to 4294967295 for
  // `retro_min_turns`".
  if (v.is_number()) return core::fail("invalid value: " + v.dump() + ", expected an integer from 0 to " +
                                       std::to_string(max) + where);
  return core::fail("invalid type: " + std::string(v.type_name()) + ", expected an integer" + where);
}

// The changes asked for by one patch; an unset member keeps the stored setting. Since read_patch
// treats null like an absent member, a patch can replace a retro value but not return it to unset.
struct SettingsPatch {
  std::optional<std::vector<std::string>> disabled_skills;
  std::optional<bool> retro_enabled;
  std::optional<uint32_t> retro_min_turns;
  std::optional<uint64_t> retro_cooldown_secs;
};

core::Result<SettingsPatch> read_patch(const Json& body) {
  if (!body.is_object()) return core::fail("invalid type: expected struct WorkspaceSettingsPatch");
  // The prefix covers any repeated name that begins with `retro_`, including ones that are not
  // settings.
  if (auto twice = repeated_member(body); twice && (*twice == "disabled_skills" || twice->starts_with("retro_")))
    return core::fail("duplicate field `" + *twice + "`");
  SettingsPatch p;
  if (auto it = body.find("disabled_skills"); it != body.end() && !it->is_null()) {
    // The list is gathered aside and moved in once each element has proved to be a string. An
    // empty array gives a set but empty list, which clears the stored skills, unlike an absent
    // member.
    std::vector<std::string> list;
    if (!it->is_array()) return core::fail("invalid type for `disabled_skills`: expected a sequence");
    for (const auto& v : *it) {
      if (!v.is_string()) return core::fail("invalid type for `disabled_skills`: expected a string");
      list.push_back(v.get<std::string>());
    }
    p.disabled_skills = std::move(list);
  }
  if (auto it = body.find("retro_enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::fail("invalid type for `retro_enabled`: expected a boolean");
    p.retro_enabled = it->get<bool>();
  }
  if (auto it = body.find("retro_min_turns"); it != body.end() && !it->is_null()) {
    // The bound is the largest value of the target type, so the cast below cannot cut anything
    // off.
    auto n = bounded(*it, "retro_min_turns", std::numeric_limits<uint32_t>::max());
    if (!n) return std::move(n).error();
    p.retro_min_turns = static_cast<uint32_t>(*n);
  }
  if (auto it = body.find("retro_cooldown_secs"); it != body.end() && !it->is_null()) {
    auto n = bounded(*it, "retro_cooldown_secs", std::numeric_limits<uint64_t>::max());
    if (!n) return std::move(n).error();
    p.retro_cooldown_secs = *n;
  }
  return p;
}

}  // namespace

Response get_workspace_settings(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid");
  // The settings store returns plain settings, not an optional, so an unknown workspace has to be
  // detected here.
  if (!workspace_exists(st, wid)) return not_found();
  auto s = st.app->workspace_settings.with([&](const ws::WorkspaceSettingsStore& store) { return store.get(wid); });
  return Response::json(200, workspace_settings_value(s));
}

Response patch_workspace_settings(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // The body is judged before the workspace is looked up: an unfit body for an unknown id gets the
  // body's refusal, not the 404.
  auto patch = read_patch(body);
  if (!patch) return unfit_body(patch.error().message);
  const std::string wid = req.param("wid");
  if (!workspace_exists(st, wid)) return not_found();
  auto stored = st.app->workspace_settings.with([&](ws::WorkspaceSettingsStore& store) {
    // Reading, merging and writing share one hold of the store, so two patches of different
    // members cannot overwrite each other's change. The skill list is replaced as a whole: ["a"]
    // over a stored ["b","c"] leaves ["a"].
    ws::WorkspaceSettings s = store.get(wid);
    if (patch->disabled_skills) s.disabled_skills = *patch->disabled_skills;
    if (patch->retro_enabled) s.retro_enabled = patch->retro_enabled;
    if (patch->retro_min_turns) s.retro_min_turns = patch->retro_min_turns;
    if (patch->retro_cooldown_secs) s.retro_cooldown_secs = patch->retro_cooldown_secs;
    return store.set(wid, s);
  });
  return Response::json(200, workspace_settings_value(stored));
}

}  // namespace api::workspaces
