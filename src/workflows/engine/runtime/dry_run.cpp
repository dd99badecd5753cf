#include "app_state/app_state.hpp"
#include "workflows/system/engine.hpp"

namespace workflows {

// The walk without side effects is not built yet: answer so rather than a made-up trace.
core::Result<std::vector<std::string>> WorkflowEngine::dry_run(app_state::AppState&, const std::string&,
                                                               const Workflow&, const std::string&,
                                                               const core::json::Json&) const {
  return core::fail("dry-run is not available in this build");
}

}  // namespace workflows
