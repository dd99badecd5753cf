// Publishing a draft, walking it in a dry run, triggering the published version by hand or
// from an agent, and reading the runs with their reports.
#include <algorithm>

#include "api/http/json_body.hpp"
#include "api/workflows/answers.hpp"
#include "api/workflows/workflows.hpp"
#include "app_state/app_state.hpp"
#include "core/parallel.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace api::workflows {

namespace {

using ::workflows::WorkflowEngine;
using ::workflows::WorkflowStore;

// The trigger kind and input of a dry-run or trigger body; a body that is not an object
// counts as one without members.
struct TriggerBody {
  std::string trigger = "on_demand";
  Json input = Json::object();
};

TriggerBody trigger_body(const Json& body) {
  TriggerBody out;
  if (!body.is_object()) return out;
  if (auto it = body.find("trigger"); it != body.end() && it->is_string()) out.trigger = it->get<std::string>();
  if (auto it = body.find("input"); it != body.end()) out.input = *it;  // null passes as null
  return out;
}

// Reads a dry-run or trigger request: its body, then the guard on `wid`; the refusal to
// answer, or nothing with `in` filled.
std::optional<Response> read_trigger_request(const ApiState& st, const Request& req, TriggerBody& in) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  if (auto refused = company_guard(st, req, req.param("wid"))) return refused;
  in = trigger_body(body);
  return std::nullopt;
}

}  // namespace

Response publish_workflow(const ApiState& st, Request& req) {
  const std::string wid = req.param("wid"), id = req.param("id");
  if (auto refused = company_guard(st, req, wid)) return *refused;
  auto draft = WorkflowStore(st.app->data_dir()).get_draft(wid, id);
  if (!draft) return failure(404, "draft not found");
  auto version = WorkflowEngine(st.app->data_dir()).publish(*st.app, wid, *draft);
  if (!version.ok()) return failure(400, version.error().message);
  Json props = Json::object();
  props["workspace"] = wid;
  props["workflow"] = id;
  props["version"] = *version;
  st.app->bus().emit_global("workflow.published", props);
  Json out = ok_body();
  out["version"] = *version;
  return Response::json(200, out);
}

Response dry_run_workflow(const ApiState& st, Request& req) {
  TriggerBody in;
  if (auto refused = read_trigger_request(st, req, in)) return *refused;
  const std::string wid = req.param("wid");
  auto draft = WorkflowStore(st.app->data_dir()).get_draft(wid, req.param("id"));
  if (!draft) return failure(404, "draft not found");
  auto trace = WorkflowEngine(st.app->data_dir()).dry_run(*st.app, wid, *draft, in.trigger, in.input);
  if (!trace.ok()) return failure(400, trace.error().message);
  Json out = ok_body();
  out["trace"] = *trace;
  return Response::json(200, out);
}

Response trigger_workflow(const ApiState& st, Request& req) {
  TriggerBody in;
  if (auto refused = read_trigger_request(st, req, in)) return *refused;
  auto run = WorkflowEngine(st.app->data_dir())
                 .run_triggered(*st.app, req.param("wid"), req.param("id"), in.trigger, std::move(in.input));
  if (!run.ok()) return failure(400, run.error().message);
  Json out = ok_body();
  out["run_id"] = *run;
  return Response::json(200, out);
}

tools::WorkflowRunner workflow_runner(const ApiState& st) {
  return [st](const std::string& workspace, const std::string& workflow, const std::string& trigger,
              const Json& input) -> core::Result<std::string> {
    return WorkflowEngine(st.app->data_dir()).run_triggered(*st.app, workspace, workflow, trigger, input);
  };
}

Response list_runs(const ApiState& st, Request& req) {
  const WorkflowStore store(st.app->data_dir());
  if (auto wf = req.query_param("workflow_id"); wf && !wf->empty()) {
    Json out = Json::object();
    out["runs"] = store.list_runs(*wf);
    return Response::json(200, out);
  }
  // Every run of every published workflow: each workflow's runs are read, parsed, marked and
  // written out as text side by side (every record is read on every request),
  // then joined in the store's order.
  const auto published = store.all_published();
  std::vector<std::string> parts(published.size());
  core::parallel_for(published.size(), [&](size_t i) {
    const auto& [workspace, pub] = published[i];
    Json runs = Json::array();
    runs.get_ref<Json::array_t&>() = store.list_runs(pub.doc.id);
    for (auto& r : runs) {
      // Replaced in place when the record has them, else added after its own members.
      if (r.is_object()) {
        r["workspace"] = workspace;
        r["workflow_name"] = pub.doc.name;
      }
    }
    // The members of the list without its brackets; one writer for the whole list.
    std::string text = core::json::dump_compact(runs);
    parts[i] = text.substr(1, text.size() - 2);
  });
  std::string body = "{\"runs\":[";
  bool first = true;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (!first) body += ',';
    body += p;
    first = false;
  }
  body += "]}";
  Response r;
  r.body = std::move(body);
  r.set_header("content-type", "application/json");
  return r;
}

Response get_run(const ApiState& st, Request& req) {
  auto run = WorkflowStore(st.app->data_dir()).get_run(req.param("wf"), req.param("rid"));
  if (!run) return failure(404, "run not found");
  Json out = Json::object();
  out["run"] = run->to_json();
  return Response::json(200, out);
}

Response get_run_report(const ApiState& st, Request& req) {
  Json out = Json::object();
  out["report"] = WorkflowStore(st.app->data_dir()).get_report(req.param("wf"), req.param("rid"));
  return Response::json(200, out);
}

}  // namespace api::workflows
