/*
 * Runs the follow-up actions attached to a node and gathers one result for each.
 * run_node_interactions goes through them in order and picks a function by kind: notes, tasks,
 * events and archiving use the same config functions as the nodes, while channel messages and
 * further workflows are handled here. Each handler reports failure inside its JSON result, so one
 * that fails does not stop the rest.
 */
#include "workflows/engine/runtime/interactions.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/delivery.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"

namespace workflows::engine {

namespace {

// Missing keys, values that are not text and configs that are not objects all read as empty.
std::string text_of(const Json& config, std::string_view key) {
  const Json* v = config.is_object() ? core::json::get(config, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json outcome(bool ok, const std::string& kind) {
  Json out = Json::object();
  out["ok"] = ok;
  out["kind"] = kind;
  return out;
}

Json failed(const std::string& kind, std::string error) {
  Json out = outcome(false, kind);
  out["error"] = std::move(error);
  return out;
}

Json channel_followup(app_state::AppState& app, const std::string& workspace, const Json& config,
                      const ContextBag& context) {
  const std::string channel = context.substitute(text_of(config, "channel"));
  const std::string to = context.substitute(text_of(config, "to"));
  const std::string text = context.substitute(text_of(config, "template"));
  // Checked after substitution, so a recipient whose placeholder came out blank is refused before
  // anything is sent. An empty message text is not refused here.
  if (channel.empty() || core::text::is_blank(to)) return failed("channel", "channel interaction needs channel + to");
  auto sent = channel_send(app, workspace, channel, to, text);
  if (!sent.ok()) return failed("channel", sent.error().message);
  Json out = outcome(true, "channel");
  out["channel"] = channel;
  out["to"] = to;
  return out;
}

Json workflow_followup(app_state::AppState& app, const std::string& workspace, const Json& config, uint64_t depth) {
  const std::string id = text_of(config, "workflow_id");  // as written: no substitution
  if (id.empty()) return failed("workflow", "workflow interaction needs a workflow_id");
  // Only a published workflow can be started this way, looked up in the caller's own workspace.
  auto published = WorkflowStore(app.data_dir()).get_published(workspace, id);
  if (!published) return failed("workflow", "workflow '" + id + "' not published");
  // The new run starts with an empty object instead of this run's context. The depth grows by one,
  // marking it as one level below the node that started it.
  auto run = run_workflow(app, workspace, published->doc, "on_demand", Json::object(), depth + 1);
  if (!run.ok()) return failed("workflow", run.error().message);
  Json out = outcome(true, "workflow");
  out["run_id"] = *run;
  return out;
}

}  // namespace

std::vector<Json> run_node_interactions(app_state::AppState& app, const std::string& workspace,
                                        const std::string& workflow_id, const Node& node, ContextBag& context,
                                        uint64_t depth) {
  std::vector<Json> out;
  const std::string author = "workflow:" + workflow_id + ":" + node.id;
  for (const auto& i : node.interactions) {
    // A disabled interaction leaves no entry, so results should be matched by "id" and not by
    // position.
    if (!i.enabled) continue;
    Json result;
    // The settings come from the interaction's config; the node supplies the id used in messages
    // and in a task's requester. The handlers take the context as const, so a later interaction
    // does not see an earlier one's result there.
    if (i.kind == "task") result = exec_task_config(app, node, i.config, context, author);
    else if (i.kind == "note") result = exec_note_config(app, node, i.config, context, author);
    else if (i.kind == "event") result = exec_event_config(app, node, i.config, context, author);
    else if (i.kind == "channel") result = channel_followup(app, workspace, i.config, context);
    else if (i.kind == "archive") result = exec_archive_config(app, workspace, i.config, context, author, true);
    else if (i.kind == "workflow") result = workflow_followup(app, workspace, i.config, depth);
    else result = failed(i.kind, "unknown interaction kind '" + i.kind + "'");
    // Pairs the interaction's id and kind with its result, unknown kinds included, so failures can
    // be traced to their source.
    Json entry = Json::object();
    entry["id"] = i.id;
    entry["kind"] = i.kind;
    entry["result"] = std::move(result);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace workflows::engine
