#include "app_state/app_state.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/node_host.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"

namespace workflows::engine {

core::Result<std::string> exec_routine(app_state::AppState& app, const Node& node, ContextBag& context) {
  const std::string id = setting_string(node, "routine");  // an id, not a template
  if (id.empty()) return core::fail("act.routine node '" + node.id + "' needs a routine");
  auto host = node_host(app);
  auto ran = host && host->run_routine ? host->run_routine(id)
                                       : core::Result<std::string>(core::fail("routines are not available in this process"));
  Json out = Json::object();
  out["ok"] = ran.ok();
  out["kind"] = "routine";
  if (ran.ok()) {
    out["routine"] = id;
    out["session_id"] = *ran;
  } else {
    out["error"] = ran.error().message;
  }
  return record_output(context, node, std::move(out));
}

core::Result<std::string> exec_call_workflow(app_state::AppState& app, const Node& node, ContextBag& context,
                                             const std::string& workspace, uint64_t depth) {
  const std::string id = setting_string(node, "workflow_id");  // an id, not a template
  // Only the published version runs, disabled or not; the draft never does.
  auto published = WorkflowStore(app.data_dir()).get_published(workspace, id);
  if (!published) return core::fail("workflow '" + id + "' not published");
  // The child is a run of its own; its id or refusal tells the parent nothing.
  (void)run_workflow(app, workspace, published->doc, "on_demand", Json::object(), depth + 1);
  return record_output(context, node, "sub-workflow " + id + " finished");
}

}  // namespace workflows::engine
