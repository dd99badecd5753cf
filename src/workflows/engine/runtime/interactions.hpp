// A node's follow-up interactions, run after the node in list order. The actions behind them
// (room posts, channel messages, archiving, workflow calls, office cards) are not part of
// this build: every enabled interaction reports that it did not run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

inline constexpr std::string_view kNoInteractions = "node interactions are not available in this build";

// One outcome object per enabled interaction, in order: {"ok": false, "kind", "error"}.
std::vector<Json> run_node_interactions(app_state::AppState& app, const std::string& workspace,
                                        const std::string& workflow_id, const Node& node, ContextBag& context,
                                        uint64_t depth);

}  // namespace workflows::engine
