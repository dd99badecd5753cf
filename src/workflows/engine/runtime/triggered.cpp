#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace workflows {

core::Result<std::string> WorkflowEngine::run_triggered(app_state::AppState& app, const std::string& workspace,
                                                        const std::string& workflow_id, const std::string& trigger,
                                                        core::json::Json payload) const {
  auto published = WorkflowStore(data_dir_).get_published(workspace, workflow_id);
  if (!published) return core::fail("workflow '" + workflow_id + "' is not published");
  // Only a run asked for by hand or by a room runs a disabled workflow; the comparison is exact.
  if (trigger != "on_demand" && trigger != "group" && published->doc.disabled)
    return core::fail("workflow '" + workflow_id + "' is disabled — enable it to run automatic triggers");
  return engine::run_workflow(app, workspace, published->doc, trigger, std::move(payload), 0);
}

}  // namespace workflows
