// The walk of a workflow run: from the start node chosen for the trigger, node after node
// depth-first over a stack, one hop recorded per executed node, parking at wait nodes (the
// run's whole state goes into a waiting record) and, at the end, the finished run file, the
// Markdown report and its delivery to the workflow's `deliver_to` targets. A run is one
// blocking call on the caller's thread; a workflow called from a node recurses on it.
// Progress is announced on the global bus: "workflow.run.started", "workflow.run.waiting",
// "workflow.run.finished".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/run.hpp"
#include "workflows/store.hpp"
#include "workflows/waits.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

inline constexpr uint64_t kMaxDepth = 5;
inline constexpr uint64_t kDefaultMaxSteps = 100;
inline constexpr uint64_t kMaxWaits = 20;  // pauses of one run, across its resumptions
inline constexpr uint64_t kReplyWaitSecs = 86400;
inline constexpr uint64_t kDelayWaitSecs = 3600;
inline constexpr std::string_view kCancelledText = "cancelled by superseding input for this conversation";

// The state of one run while it walks; persisted only when the run parks.
struct Walk {
  app_state::AppState& app;
  WorkflowStore store;
  const Workflow& workflow;
  std::string workspace;
  std::string trigger;
  uint64_t depth = 0;  // handed to dispatch and interactions
  Run run;
  ContextBag context;
  std::vector<std::string> stack;  // the last id on top
  std::set<std::string> visited;   // non-wait nodes taken so far
  uint64_t steps = 0;
  uint64_t max_steps = kDefaultMaxSteps;
  uint64_t waits_taken = 0;
  std::optional<std::string> error;
  bool cancelled = false;
  CancelFlag cancel;
};

// parse_secs of the first of `keys` the node has (whatever its value), else of null.
uint64_t wait_secs(const Node& node, std::initializer_list<std::string_view> keys, uint64_t fallback);

// Runs `workflow` under a new run id; the run id once the run ended (whatever its status)
// or parked, or "workflow nesting too deep (max 5)" for a depth above 5 (nothing recorded),
// or "node '…' missing from graph".
core::Result<std::string> run_workflow(app_state::AppState& app, const std::string& workspace,
                                       const Workflow& workflow, const std::string& trigger, Json payload,
                                       uint64_t depth);
// The same without the depth check.
core::Result<std::string> run_workflow_inner(app_state::AppState& app, const std::string& workspace,
                                             const Workflow& workflow, const std::string& trigger, Json payload,
                                             uint64_t depth);

// Parks the run at the wait node: the waiting record, the run file with status "waiting", the
// event, and the run leaves the registry. The run id, or the error that ends the run instead
// (the pause limit, or a record that could not be saved).
core::Result<std::string> pause_at_wait(Walk& walk, const Node& node);

// The walk of a claimed waiting record as it resumes on `outcome`: registered again under its
// id (no conversation binding), the run file begun again, the variables restored with
// `fields` over them and "<wait node>.result" set (the reply's "text", else the outcome), the
// wait node's successors on that route pushed onto the saved stack, its resume hop added,
// the step counter at the number of hops and one more wait taken. Runs at depth 0.
Walk resume_walk(app_state::AppState& app, waits::WaitingRecord& record, const std::string& outcome,
                 std::map<std::string, Json> fields);

// Continues the parked run `run_id` on the route `outcome` ("reply", "timeout" or "done")
// with `fields` as further variables, until it ends or parks again. Nothing happens when the
// run has no waiting record, or when another resumption took it first.
void resume_waiting_run(app_state::AppState& app, const std::string& run_id, const std::string& outcome,
                        std::map<std::string, Json> fields);

}  // namespace workflows::engine
