// The pre-run choice of an agent for a chat started on "auto": one short model call is shown
// the selectable agents, the recent chat and the new task, and answers with an agent name.
// The chat turn runs as the agent picked, in that agent's mode, or as build when nothing is.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "llm/types.hpp"

namespace app_state { struct AppState; }

namespace api::agents {

// The router's instructions; the agents menu follows its last line directly.
extern const char* const kRouterPrompt;

// The (agent name, mode) the model picked for the task of `message_id`, after at most two
// calls on the turn's own model; none when neither call names a listed agent. Progress and
// failures are reported on standard error as "[auto-classify] session ...".
std::optional<std::pair<std::string, std::string>> auto_classify(app_state::AppState& app,
                                                                 const std::string& session_id,
                                                                 const std::string& message_id,
                                                                 const std::string& text,
                                                                 const llm::LlmConfig& config);

}  // namespace api::agents
