// Turning a signed-in web app into a working messaging channel (finish_connect): the record
// marked connected with its channel id, the connector channel, the hand-over of the manager
// browser to a headless session, the network-level session of a skill-served app, the watch
// daemon and the learning pipeline. connect_public does the same for an app without a login.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace secretary::login {

// The learning session's id and workspace id, both present only when this pass started the
// learning pipeline.
struct LearningSession {
  std::optional<std::string> session_id;
  std::optional<std::string> workspace_id;
  bool operator==(const LearningSession&) const = default;
};

// Pipeline states of an app that has learnt or is learning: no new learning starts.
bool pipeline_blocks_learning(std::string_view pipeline);

// Never fails; every failure inside is absorbed (see the steps in the source).
LearningSession finish_connect(const std::optional<std::string>& language, app_state::AppState& state,
                               std::string_view company_id, const webapp::WebApp& app);

// Connects an app that needs no sign-in: {"status": "connected", "session_id", "workspace_id"}
// (null ids when no learning started), or the failure of the flow guard, the record lookup,
// the headless browser, the navigation or "the page at {url} did not load".
core::Result<core::json::Json> connect_public(const std::optional<std::string>& language,
                                              app_state::AppState& state, std::string_view company_id,
                                              std::string_view app_id);

// {"status": "connected", "session_id": id or null, "workspace_id": id or null}.
core::json::Json connected_answer(const LearningSession& s);

}  // namespace secretary::login
