// The dry run of a workflow: the graph walked from its start node the way a run would take
// it, performing nothing. Action nodes set their result variables to "[dry] …" placeholders
// so that conditions and templates further down have something to read; a reply wait takes
// both of its branches. No file is written, no run recorded, no event sent.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

inline constexpr uint64_t kDryRunMaxNodes = 100;

// One trace line per node walked, in walk order, or the first refusal ("dry-run exceeded 100
// steps", "node '…' missing", "dry-run cannot execute node kind '…'"), the trace dropped.
// Reads the plugin list (kinds a plugin declares) and the published versions of the
// workflows that "act.call_workflow" nodes name in `workspace`.
core::Result<std::vector<std::string>> dry_run(app_state::AppState& app, const std::string& workspace,
                                               const Workflow& workflow, const std::string& trigger,
                                               const core::json::Json& payload);

}  // namespace workflows::engine
