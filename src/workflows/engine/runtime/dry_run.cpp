/*
 * Walks a workflow graph depth first and collects one trace line per node, without performing the
 * nodes' actions. DryWalk holds the state of one walk: the ids still to visit, those already
 * visited, the variables and the trace. For each id taken from the stack, act sets placeholder
 * variables and picks the route, and push_next stacks the successors, until the stack is empty or
 * a node is refused. Route conditions are decided by the function a real run uses, but over the
 * placeholder texts.
 */
#include "workflows/engine/runtime/dry_run.hpp"

#include <set>
#include <string_view>

#include "app_state/app_state.hpp"
#include "plugins/manager.hpp"
#include "workflows/engine/context_bag.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/routes.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace workflows::engine {

namespace {

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

// Borrows the app, workspace and workflow by reference, so it must not outlive the call that made
// it. The braces in dry_run rely on this member order.
struct DryWalk {
  app_state::AppState& app;
  const std::string& workspace;
  const Workflow& workflow;
  ContextBag vars;
  std::vector<std::string> stack;  // the last id on top
  std::set<std::string, std::less<>> visited;
  uint64_t steps = 0;
  std::vector<std::string> trace;

  void set_result(const Node& node, std::string text) { vars.set(node.id + ".result", std::move(text)); }

  // The successors of `id` on `route` ("done" edges when none has it), the first in edge
  // order ending on top; those walked already stay off.
  void push_next(std::string_view id, std::string_view route) {
    // Pushed in reverse because the stack gives back the last one first: edges to a, then b, push
    // b, then a, so a and what follows it are walked before b.
    const auto next = workflow.next_nodes(id, route);
    for (auto it = next.rbegin(); it != next.rend(); ++it)
      if (!visited.contains((*it)->id)) stack.push_back((*it)->id);
  }

  // The route the node would take, after setting the variables a real run would set, with
  // placeholder values; or the refusal of a kind nothing runs.
  core::Result<std::string> act(const Node& node) {
    // The chain ends in a refusal, so a new built-in kind needs a branch here as well as its entry
    // in the dispatch table.
    const std::string& kind = node.kind;
    if (one_of(kind, {"start.on_demand", "start.schedule", "start.interval", "start.briefing", "start.channel",
                      "start.fs_input", "start.folder", "start.file_update", "route.parallel"}))
      return std::string("done");
    // A pattern over an earlier node's output sees its "[dry]" text, so the branch taken can
    // differ from that of a real run.
    if (kind == "route.condition") return condition_route(node, vars);
    if (kind == "route.time") return time_route(node, *app.workflow_runs->clock());
    if (kind == "wait.delay") {
      set_result(node, "[dry] delay elapsed");
    } else if (kind == "act.agent" || kind == "act.task") {
      const Json* staff = node.setting("staff");
      set_result(node, "[dry] would run " + node.id + " as " +
                           (staff && staff->is_string() ? staff->get<std::string>() : std::string("?")));
    } else if (kind == "act.web") {
      set_result(node, "[dry] " + kind + " (no side effects in dry-run)");
      vars.set("articles", "[dry] " + kind);
    } else if (kind == "act.mcp" || kind == "act.skill") {
      set_result(node, "[dry] " + kind + " (no side effects in dry-run)");
    } else if (kind == "act.notify" || kind == "out.deliver") {
      // The message is shown with its variables filled in, and nothing is sent.
      set_result(node, vars.substitute(setting_string(node, "template")));
    } else if (kind == "act.routine") {
      set_result(node, "[dry] would run routine " + setting_string(node, "routine"));
    } else if (kind == "act.interface") {
      set_result(node, "[dry] interface " + setting_string(node, "channel") + ":" + setting_string(node, "interface"));
    } else if (kind == "act.group.post") {
      set_result(node, "[dry] post \"" + vars.substitute(setting_string(node, "template")) + "\" into group " +
                           setting_string(node, "group"));
    } else if (one_of(kind, {"act.group", "act.group.task", "act.group.note", "act.group.event", "act.archive",
                             "act.file.read", "act.file.write", "act.file.edit", "act.file.append",
                             "act.file.search", "act.file.list", "act.file.delete"})) {
      set_result(node, "[dry] " + kind);
    } else if (kind == "act.call_workflow") {
      // A called workflow without a published version is no error: nothing is set.
      const std::string id = setting_string(node, "workflow_id");
      // Only the node count of the published document is used. The child is not walked, so
      // workflows that call each other cannot loop here.
      if (auto published = WorkflowStore(app.data_dir()).get_published(workspace, id))
        set_result(node, "[dry] sub-workflow " + id + " (" + std::to_string(published->doc.nodes.size()) + ")");
    } else if (kind == "act.email.attachments") {
      set_result(node, "[dry] email attachments (nothing downloaded in dry-run)");
      vars.set(node.id + ".file", "[dry] file");
      vars.set(node.id + ".files", Json::array());
    } else if (auto pm = app.services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
               pm && pm->node_owner(kind)) {
      // Plugins are asked last, in keeping with ops_execute, where a built-in kind comes before a
      // plugin's.
      set_result(node, "[dry] " + kind);
    } else {
      return core::fail("dry-run cannot execute node kind '" + kind + "'");
    }
    return std::string("done");
  }

  core::Result<std::vector<std::string>> walk() {
    while (!stack.empty()) {
      const std::string id = std::move(stack.back());
      stack.pop_back();
      // An id can be stacked twice before its first visit, as when two branches meet; the second
      // one is dropped here. This also ends cycles.
      if (!visited.insert(id).second) continue;
      // Counts distinct nodes: the 100th is still walked, the 101st ends the dry run with an
      // error.
      if (++steps > kDryRunMaxNodes) return core::fail("dry-run exceeded " + std::to_string(kDryRunMaxNodes) + " steps");
      const Node* node = workflow.find_node(id);
      if (!node) return core::fail("node '" + id + "' missing");
      if (node->kind == "wait.reply") {
        const uint64_t secs = wait_secs(*node, {"timeout_secs", "timeout"}, kReplyWaitSecs);
        trace.push_back(id + " (wait.reply) -> reply|timeout (" + std::to_string(secs) + "s)");
        set_result(*node, "[dry] reply text");
        // Both branches, the timeout one on top and so walked first.
        push_next(id, "reply");
        // A node that both branches lead to is traced once, in the timeout branch's part, and the
        // reply branch then skips it.
        push_next(id, "timeout");
        continue;
      }
      auto route = act(*node);
      if (!route.ok()) return route.error();
      trace.push_back(id + " (" + node->kind + ") -> " + *route);
      push_next(id, *route);
    }
    // `trace` is a member, so without the explicit move it would be copied.
    return std::move(trace);
  }
};

}  // namespace

core::Result<std::vector<std::string>> dry_run(app_state::AppState& app, const std::string& workspace,
                                               const Workflow& workflow, const std::string& trigger,
                                               const core::json::Json& payload) {
  DryWalk w{app, workspace, workflow, ContextBag::seed(payload), {}, {}, 0, {}};
  // Without a start node for this trigger the stack stays empty, which gives an empty trace and no
  // error.
  if (const Node* start = workflow.start_node(trigger, payload)) w.stack.push_back(start->id);
  return w.walk();
}

}  // namespace workflows::engine

namespace workflows {

core::Result<std::vector<std::string>> WorkflowEngine::dry_run(app_state::AppState& app, const std::string& workspace,
                                                               const Workflow& wf, const std::string& trigger,
                                                               const core::json::Json& input) const {
  return engine::dry_run(app, workspace, wf, trigger, input);
}

}  // namespace workflows
