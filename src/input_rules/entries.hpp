// Entry workflows: for one inbound message, the published workflows whose "start.channel"
// node listens on the message's entry, started with the message as trigger payload.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace app_state { struct AppState; }

namespace input_rules {

struct FiredEntryWorkflow {
  std::string id;
  std::string name;
  std::string workspace;
  std::optional<std::pair<std::string, std::string>> group;  // group id and title of a team's workflow
};

struct EntryRefinement {
  std::string kind;  // "group" or "chat"
  std::string id;
};

// "ch/group:ID" and "ch/chat:ID" (ID trimmed, not empty); nothing for any other entry id.
std::optional<EntryRefinement> entry_refinement(std::string_view entry);

// The matching workflows started (user workflows win over system ones); empty when nothing
// fires. A disabled workflow, user or system, takes no part.
std::vector<FiredEntryWorkflow> fire_entry_workflows(app_state::AppState& app, const std::string& channel_id,
                                                     const std::string& trigger, core::json::Json payload,
                                                     bool include_user, bool include_system);

// Starts a workflow run for a trigger on a background task (which keeps the state alive);
// the run's outcome is the engine's to record, a run that cannot start is reported on
// standard error.
void run_triggered(app_state::AppState& app, const std::string& workspace, const std::string& workflow_id,
                   const std::string& trigger, core::json::Json payload);

}  // namespace input_rules
