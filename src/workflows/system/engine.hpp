// Publishing a workflow with the vocabulary it may name: the staff members of every
// company and the configured channels, then the scheduler's rebuild; and running the
// published version of a workflow for a trigger (src/workflows/engine/runtime).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"

namespace app_state { class AppState; }

namespace workflows {

class WorkflowEngine {
 public:
  explicit WorkflowEngine(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The new version id, or the store's refusal (the validation problems joined by "; ").
  core::Result<std::string> publish(app_state::AppState& app, const std::string& workspace, const Workflow& wf) const;

  // Runs the published version of `workflow_id` for the trigger as a top-level run and
  // returns once it ended or parked: its run id, or "workflow '…' is not published", or, for
  // a disabled workflow and any trigger but "on_demand" and "group", "workflow '…' is
  // disabled — enable it to run automatic triggers" (no run is started for either).
  core::Result<std::string> run_triggered(app_state::AppState& app, const std::string& workspace,
                                          const std::string& workflow_id, const std::string& trigger,
                                          core::json::Json payload) const;

  // Walks the draft `wf` from the start node the trigger and input choose, performing
  // nothing, and returns one trace line per node walked, or the walk's refusal.
  core::Result<std::vector<std::string>> dry_run(app_state::AppState& app, const std::string& workspace,
                                                 const Workflow& wf, const std::string& trigger,
                                                 const core::json::Json& input) const;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace workflows
