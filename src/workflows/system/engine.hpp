// Publishing a workflow with the vocabulary it may name: the staff members of every
// company and the configured channels, then the scheduler's rebuild.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "workflows/document.hpp"

namespace app_state { class AppState; }

namespace workflows {

class WorkflowEngine {
 public:
  explicit WorkflowEngine(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The new version id, or the store's refusal (the validation problems joined by "; ").
  core::Result<std::string> publish(app_state::AppState& app, const std::string& workspace, const Workflow& wf) const;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace workflows
