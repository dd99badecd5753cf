// A node's follow-up interactions, run after the node's own action succeeded, one after
// another in list order: "channel" (a message on a channel), "task", "event", "note" (the
// room writers), "archive" (a file into the workspace archive) and "workflow" (another
// published workflow, one level deeper). Each enabled interaction gives one entry
// {"id", "kind", "result"}; a failure is an outcome with `ok` false and never stops the
// others or the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

std::vector<Json> run_node_interactions(app_state::AppState& app, const std::string& workspace,
                                        const std::string& workflow_id, const Node& node, ContextBag& context,
                                        uint64_t depth);

}  // namespace workflows::engine
