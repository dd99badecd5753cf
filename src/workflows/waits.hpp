// Parked runs of workflows. Runs cannot park yet (the engine's walk is not part of this
// build), so there is nothing to clear: deleting a workflow calls clear_for_workflow where
// the parked runs of that workflow must go, and the call does nothing until runs can park.
#pragma once

#include <filesystem>
#include <string>

namespace workflows::waits {

void clear_for_workflow(const std::filesystem::path& data_dir, const std::string& workflow_id);

}  // namespace workflows::waits
