/*
 * Executes a node by looking its kind up in a fixed table and calling the matching action.
 * ops_execute packs its arguments into one NodeCall so that all actions share a signature, and the
 * small actions unpack what their executor needs. Executors that return plain JSON are wrapped in
 * record_output here and so answer "done", while those that return a Result can also end the run
 * with an error. A kind the table lacks goes to the plugins.
 */
#include "workflows/engine/runtime/dispatch.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "app_state/app_state.hpp"
#include "tools/channel_seams.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/routes.hpp"

namespace workflows::engine {

namespace {

// Lives for one ops_execute call: everything but `depth` refers to that call's arguments, so an
// action must not keep it. The braces in ops_execute rely on this member order.
struct NodeCall {
  app_state::AppState& app;
  const Workflow& workflow;
  const Node& node;
  ContextBag& context;
  Transcripts& transcripts;
  const std::string& workspace;
  uint64_t depth;
  const CancelFlag& cancel;
};

using Action = core::Result<std::string> (*)(NodeCall&);

// A start node produces nothing, but its empty output still makes "<node id>.result" exist for
// later nodes.
core::Result<std::string> start_node(NodeCall& c) { return record_output(c.context, c.node, ""); }

// The office digest for the room named by `group` (its title, or the id itself when no
// room has it; "office" without a usable id) as "digest" and "group_title".
core::Result<std::string> start_briefing(NodeCall& c) {
  auto rooms = c.app.services.get<tools::Groups>(app_state::service_name::groups);
  if (!rooms || !rooms->office) return core::fail("start.briefing: the team rooms are not available in this process");
  std::string title = "office";
  if (const Json* g = c.node.setting("group"); g && g->is_string() && !g->get_ref<const std::string&>().empty()) {
    title = g->get<std::string>();
    if (rooms->rooms) {
      // Held just for the lookup that swaps the id in `title` for the room's title; it has to be
      // released before compose_digest takes the same lock.
      std::lock_guard held(*rooms->lock);
      if (auto room = rooms->rooms->get(title)) title = room->title;
    }
  }
  // The digest takes the room store's lock itself.
  std::string digest = rooms->office->compose_digest(title);
  c.context.set("digest", std::move(digest));
  c.context.set("group_title", title);
  return record_output(c.context, c.node, "");
}

// Answers "in" or "out" without record_output, so neither this kind nor route.time leaves a
// ".result" in the bag.
core::Result<std::string> route_condition(NodeCall& c) { return condition_route(c.node, c.context); }

// The clock is the one of the run registry, so a manual clock set there also decides the weekday
// and the window.
core::Result<std::string> route_time(NodeCall& c) {
  return time_route(c.node, *c.app.workflow_runs->clock());
}

// The route answered is "done"; "parallel" is only the recorded output, so the branches hang on
// "done" edges.
core::Result<std::string> route_parallel(NodeCall& c) { return record_output(c.context, c.node, "parallel"); }

// Having table entries keeps the wait kinds from falling through to the plugins. Reached by a
// direct call, they fail instead of reporting a wait that never took place.
core::Result<std::string> wait_refused(NodeCall& c) {
  return core::fail("node '" + c.node.id + "' (" + c.node.kind +
                    "): waits pause the run — trigger it through run_triggered, not a direct op call");
}

// One action serves all seven file kinds, since the node handed on carries its kind. The
// executor's JSON is recorded as it stands and the route is "done" whatever that JSON reports.
core::Result<std::string> file_op(NodeCall& c) {
  return record_output(c.context, c.node, exec_file_op(c.app, c.workspace, c.node, c.context));
}

// A failed download shows as "ok": false in the recorded output, while the run goes on along
// "done".
core::Result<std::string> email_attachments(NodeCall& c) {
  Json result = exec_email_attachments(c.app, c.workspace, c.node, c.context);
  return record_output(c.context, c.node, std::move(result));
}

core::Result<std::string> group_note(NodeCall& c) {
  return record_output(c.context, c.node, exec_group_note(c.app, c.node, c.context));
}
core::Result<std::string> group_task(NodeCall& c) {
  return record_output(c.context, c.node, exec_group_task(c.app, c.node, c.context));
}
core::Result<std::string> group_event(NodeCall& c) {
  return record_output(c.context, c.node, exec_group_event(c.app, c.node, c.context));
}

core::Result<std::string> agent(NodeCall& c) {
  return exec_agent(c.app, c.workflow, c.node, c.context, c.transcripts, c.workspace);
}
core::Result<std::string> skill(NodeCall& c) { return exec_skill(c.app, c.node, c.context, c.workspace); }
core::Result<std::string> mcp(NodeCall& c) { return exec_mcp(c.app, c.node, c.context); }
// The only action that hands on the cancel flag.
core::Result<std::string> web(NodeCall& c) { return exec_web(c.app, c.node, c.context, c.cancel); }
core::Result<std::string> interface(NodeCall& c) { return exec_interface(c.app, c.node, c.context); }
core::Result<std::string> notify(NodeCall& c) { return exec_notify(c.app, c.node, c.context, c.workspace); }
core::Result<std::string> group(NodeCall& c) { return exec_group(c.app, c.workflow, c.node, c.context, c.workspace); }
core::Result<std::string> group_post(NodeCall& c) { return exec_group_post(c.app, c.node, c.context); }
core::Result<std::string> archive(NodeCall& c) {
  return exec_archive(c.app, c.workflow, c.node, c.context, c.workspace);
}
core::Result<std::string> routine(NodeCall& c) { return exec_routine(c.app, c.node, c.context); }
// Passes the caller's own depth; exec_call_workflow adds one for the child run.
core::Result<std::string> call_workflow(NodeCall& c) {
  return exec_call_workflow(c.app, c.node, c.context, c.workspace, c.depth);
}

struct KindEntry {
  std::string_view kind;
  Action action;
};

// Each kind stands here once and is matched exactly, so the order of entries has no effect. Kinds
// may share an action, as act.notify and out.deliver do. An entry added here takes its kind away
// from a plugin that declares the same text.
constexpr std::array kKinds{
    KindEntry{"start.on_demand", start_node},
    KindEntry{"start.schedule", start_node},
    KindEntry{"start.interval", start_node},
    KindEntry{"start.channel", start_node},
    KindEntry{"start.fs_input", start_node},
    KindEntry{"start.folder", start_node},
    KindEntry{"start.file_update", start_node},
    KindEntry{"start.briefing", start_briefing},
    KindEntry{"route.condition", route_condition},
    KindEntry{"route.time", route_time},
    KindEntry{"route.parallel", route_parallel},
    KindEntry{"wait.reply", wait_refused},
    KindEntry{"wait.delay", wait_refused},
    KindEntry{"act.agent", agent},
    KindEntry{"act.task", agent},
    KindEntry{"act.skill", skill},
    KindEntry{"act.mcp", mcp},
    KindEntry{"act.web", web},
    KindEntry{"act.interface", interface},
    KindEntry{"act.notify", notify},
    KindEntry{"out.deliver", notify},
    KindEntry{"act.group", group},
    KindEntry{"act.group.post", group_post},
    KindEntry{"act.group.task", group_task},
    KindEntry{"act.group.note", group_note},
    KindEntry{"act.group.event", group_event},
    KindEntry{"act.archive", archive},
    KindEntry{"act.routine", routine},
    KindEntry{"act.call_workflow", call_workflow},
    KindEntry{"act.email.attachments", email_attachments},
    KindEntry{"act.file.read", file_op},
    KindEntry{"act.file.write", file_op},
    KindEntry{"act.file.edit", file_op},
    KindEntry{"act.file.append", file_op},
    KindEntry{"act.file.search", file_op},
    KindEntry{"act.file.list", file_op},
    KindEntry{"act.file.delete", file_op},
};

}  // namespace

std::string setting_string(const Node& node, std::string_view key) {
  const Json* v = node.setting(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_wait_kind(std::string_view kind) { return kind == "wait.reply" || kind == "wait.delay"; }

// Node "n1" writes "n1.result". Returning the route as well lets an action finish with a single
// return of this call.
std::string record_output(ContextBag& context, const Node& node, Json value) {
  context.set(node.id + ".result", std::move(value));
  return "done";
}

// A variable holding a number, list or object reads as empty, the same as a missing one.
std::string context_text(const ContextBag& context, std::string_view name) {
  const Json* v = context.get(name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

core::Result<std::string> ops_execute(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                      ContextBag& context, Transcripts& transcripts, const std::string& workspace,
                                      uint64_t depth, const CancelFlag& cancel) {
  NodeCall call{app, workflow, node, context, transcripts, workspace, depth, cancel};
  for (const auto& entry : kKinds)
    if (entry.kind == node.kind) return entry.action(call);
  // A kind no entry knows goes to the plugin that declares it, never ahead of a built-in one.
  return exec_plugin_node(app, node, context, workspace);
}

}  // namespace workflows::engine
