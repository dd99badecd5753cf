// System workflows: small published workflows derived from the file-input and channel
// triggers of rooms and from the routines that have a cron schedule, so that the ordinary
// triggers start them. Their ids begin with "sys-"; every call regenerates the whole set,
// deletes the "sys-" files whose source has gone and writes (and publishes) only what
// differs from the stored draft.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_state/services.hpp"
#include "groups/types.hpp"
#include "routines/routine.hpp"
#include "workflows/document.hpp"

namespace app_state { class AppState; }

namespace workflows::system {

// What one sync reads.
struct Sources {
  bool groups_enabled = true;
  std::vector<groups::types::Group> groups;
  std::vector<routines::Routine> routines;
  // The routines file exists but could not be read: the routine workflows stay as they are.
  bool routines_damaged = false;
};

// The generated (workspace, workflow) pairs: group-trigger workflows first, then routines.
// A pair whose workspace or id cannot name a file is left out.
std::vector<std::pair<std::string, Workflow>> generate(const Sources& sources);

// One sync over the files under `data_dir` (then the scheduler's rebuild).
void sync(const std::filesystem::path& data_dir, const Sources& sources);

// Reads the groups switch, the rooms and the routines of `app`, then syncs. Calls are
// serialised against each other.
void sync_all(app_state::AppState& app);

// The service "workflows" as the modules switch looks it up (api::settings::SystemWorkflows).
app_state::Service registration(std::weak_ptr<app_state::AppState> app);

}  // namespace workflows::system
