// What the room interactions ask of two neighbours: a text sent to a peer on a channel (the
// connector manager's delivery) and a run of a published workflow (the workflow engine).
#pragma once

#include <string>

#include "api/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace groups::run {

// Sends `text` to `to` on `channel` without a reply-to, through the delivery registered as
// tools::seam_name::channel_delivery; what the delivery answers, or its refusal.
core::Result<std::string> send_on_channel(app_state::AppState& app, const std::string& workspace,
                                          const std::string& channel, const std::string& to, const std::string& text);

// Starts the published workflow with `payload` as its trigger input and waits for its run;
// the run id, or "workflow '{id}' is not published" or the engine's own refusal.
core::Result<std::string> run_workflow(const api::ApiState& st, const std::string& workspace,
                                       const std::string& workflow_id, const std::string& trigger,
                                       const core::json::Json& payload);

}  // namespace groups::run
