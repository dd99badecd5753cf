// Drafts and published versions of a workspace's workflows: list, read, create, replace,
// delete and the on/off switch, with the company guard every editing endpoint runs first.
#include <algorithm>
#include <set>

#include "api/http/json_body.hpp"
#include "api/workflows/answers.hpp"
#include "api/workflows/workflows.hpp"
#include "app_state/app_state.hpp"
#include "stores/companies.hpp"
#include "workflows/store.hpp"

namespace api::workflows {

namespace {

using ::workflows::Published;
using ::workflows::Workflow;
using ::workflows::WorkflowStore;

// Serves the draft endpoints by turning each request into calls on a WorkflowStore built afresh
// from the data directory, so the handlers share no state beyond the app itself. An editing
// handler reads its body if it needs one, runs company_guard on the workspace from the path and
// only then touches the store. Each of these steps returns a finished response when it refuses,
// and the handler passes that on and stops. Create and replace differ only in where the workflow
// id comes from.
WorkflowStore store_of(const ApiState& st) { return WorkflowStore(st.app->data_dir()); }

// The body of a create or a replace: a workflow record, its 422 reason naming the failing
// element and position.
std::optional<Response> read_workflow_body(const Request& req, Workflow& out) {
  // The parsed value is dropped: this call is made for its refusal, which must come before
  // Workflow::from_body reads the raw text on its own.
  Json ignored;
  if (auto refused = read_json_body(req, ignored)) return refused;
  auto wf = Workflow::from_body(req.body);
  if (!wf.ok()) return unfit_body(wf.error().message);
  out = std::move(*wf);
  return std::nullopt;
}

// Answers with the record as it was handed in, not as read back from the store; a failed save
// becomes a 400 carrying the store's message.
Response saved(const WorkflowStore& store, const std::string& wid, const Workflow& wf) {
  if (auto s = store.save_draft(wid, wf); !s.ok()) return failure(400, s.error().message);
  Json out = ok_body();
  out["workflow"] = wf.to_json();
  return Response::json(200, out);
}

}  // namespace

std::optional<Response> company_guard(const ApiState& st, const Request& req, const std::string& wid) {
  auto ws = st.app->workspaces.with(
      [&](const stores::workspaces::WorkspaceStore& s) { return s.get_workspace(wid); });
  // An unknown workspace passes the guard, so the caller's own store call decides what happens to
  // it.
  if (!ws) return std::nullopt;
  // The workspace lock is released before the company store's is taken.
  if (::companies::workspace_company(ws->company_id) == request_company(req, st)) return std::nullopt;
  return failure(409, "workspace belongs to another company");
}

Response list_workflows(const ApiState& st, Request& req) {
  const std::string company = request_company(req, st);
  std::set<std::string> listed;
  for (const auto& w : st.app->workspaces.with([&](const stores::workspaces::WorkspaceStore& s) {
         return s.list_workspaces_for(std::optional<std::string_view>(company));
       }))
    listed.insert(w.id);

  const WorkflowStore store = store_of(st);
  std::set<std::string> seen;
  std::vector<std::pair<std::string, Json>> entries;  // (workflow id, entry)
  for (auto& [workspace, pub] : store.all_published()) {
    // The workspace test must come first: it short-circuits, so an id met in a workspace outside
    // the company is not marked as seen. If "a" is published in a foreign workspace and then in a
    // listed one, the listed entry still appears. Among listed workspaces the first in store order
    // wins.
    if (!listed.count(workspace) || !seen.insert(pub.doc.id).second) continue;
    Json doc = pub.doc.to_json();
    auto draft = store.get_draft(workspace, pub.doc.id);
    // Compares whole JSON records, so it has to run before `doc` is moved into the entry. A
    // workflow without a draft counts as unchanged.
    const bool changed = draft && draft->to_json() != doc;
    Json entry = Json::object();
    entry["workflow"] = std::move(doc);
    entry["published_version"] = pub.version;
    entry["disabled"] = pub.doc.disabled;
    entry["draft_changed"] = changed;
    entry["workspace"] = workspace;
    entries.emplace_back(pub.doc.id, std::move(entry));
  }
  // Byte order of the ids: "Zeta" before "alpha".
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (auto& [id, e] : entries) list.push_back(std::move(e));
  Json out = Json::object();
  out["workflows"] = std::move(list);
  return Response::json(200, out);
}

Response get_workflow(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid"), id = req.param("id");
  const WorkflowStore store = store_of(st);
  Json out = Json::object();
  // A draft in the named workspace wins; its published version goes beside it, or null when there
  // is none.
  if (auto draft = store.get_draft(wid, id)) {
    auto pub = store.get_published(wid, id);
    out["workflow"] = draft->to_json();
    out["published"] = pub ? pub->to_json() : Json(nullptr);
    return Response::json(200, out);
  }
  // Without a draft, the first published workflow with this id answers, whichever workspace holds
  // it; `workspace` is added because it may differ from `wid`.
  for (auto& [workspace, pub] : store.all_published()) {
    if (pub.doc.id != id) continue;
    out["workflow"] = pub.doc.to_json();
    out["published"] = pub.to_json();
    out["workspace"] = workspace;
    return Response::json(200, out);
  }
  return failure(404, "workflow not found");
}

Response create_workflow(const ApiState& st, Request& req) {
  Workflow wf;
  // The body is read before the guard, so an unfit body is refused as such even when the workspace
  // belongs to another company.
  if (auto refused = read_workflow_body(req, wf)) return *refused;
  const std::string wid = req.param("wid");
  if (auto refused = company_guard(st, req, wid)) return *refused;
  return saved(store_of(st), wid, wf);
}

Response update_workflow(const ApiState& st, Request& req) {
  Workflow wf;
  if (auto refused = read_workflow_body(req, wf)) return *refused;
  const std::string wid = req.param("wid");
  if (auto refused = company_guard(st, req, wid)) return *refused;
  wf.id = req.param("id");  // the path names the draft, whatever the body says
  return saved(store_of(st), wid, wf);
}

Response delete_workflow(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid"), id = req.param("id");
  if (auto refused = company_guard(st, req, wid)) return *refused;
  const WorkflowStore store = store_of(st);
  // Kept because its error is the final answer when no other workspace turns out to own the id.
  auto first = store.delete_draft(wid, id);
  if (first.ok()) return Response::json(200, ok_body());
  // Not in `wid`: delete it where it lives, but only when the request may edit that
  // workspace too. A `wid` that cannot name a folder is refused outright.
  if (::workflows::is_path_part(wid)) {
    if (auto owner = store.find_owner_workspace(id); owner && *owner != wid) {
      // The first guard covered only `wid`; the owner is a different workspace and may belong to
      // another company.
      if (auto refused = company_guard(st, req, *owner)) return *refused;
      auto second = store.delete_draft(*owner, id);
      if (second.ok()) return Response::json(200, ok_body());
      return failure(400, second.error().message);
    }
  }
  return failure(400, first.error().message);
}

Response set_workflow_enabled(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  const std::string wid = req.param("wid"), id = req.param("id");
  if (auto refused = company_guard(st, req, wid)) return *refused;
  bool disabled = false;
  // Only a JSON true disables. A body that is not an object, a missing member, or a value such as
  // 1 or "true" leaves the flag false and so enables the workflow.
  if (body.is_object())
    if (auto it = body.find("disabled"); it != body.end()) disabled = it->is_boolean() && it->get<bool>();
  if (auto s = store_of(st).set_disabled(wid, id, disabled); !s.ok()) return failure(400, s.error().message);
  Json out = ok_body();
  out["disabled"] = disabled;
  return Response::json(200, out);
}

}  // namespace api::workflows
