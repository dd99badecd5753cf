#include "workflows/engine/runtime/dispatch.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "app_state/app_state.hpp"
#include "plugins/manager.hpp"
#include "tools/channel_seams.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/routes.hpp"

namespace workflows::engine {

namespace {

struct NodeCall {
  app_state::AppState& app;
  const Workflow& workflow;
  const Node& node;
  ContextBag& context;
  Transcripts& transcripts;
  const std::string& workspace;
  uint64_t depth;
};

using Action = core::Result<std::string> (*)(NodeCall&);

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

core::Result<std::string> route_condition(NodeCall& c) { return condition_route(c.node, c.context); }

core::Result<std::string> route_time(NodeCall& c) {
  return time_route(c.node, *c.app.workflow_runs->clock());
}

core::Result<std::string> route_parallel(NodeCall& c) { return record_output(c.context, c.node, "parallel"); }

core::Result<std::string> wait_refused(NodeCall& c) {
  return core::fail("node '" + c.node.id + "' (" + c.node.kind +
                    "): waits pause the run — trigger it through run_triggered, not a direct op call");
}

core::Result<std::string> file_op(NodeCall& c) {
  return record_output(c.context, c.node, exec_file_op(c.app, c.workspace, c.node, c.context));
}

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

// The node kinds whose actions are not part of this build yet.
core::Result<std::string> not_available(NodeCall& c) {
  return core::fail("node kind '" + c.node.kind + "' is not available in this build");
}

struct KindEntry {
  std::string_view kind;
  Action action;
};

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
    KindEntry{"act.agent", not_available},
    KindEntry{"act.task", not_available},
    KindEntry{"act.skill", not_available},
    KindEntry{"act.mcp", not_available},
    KindEntry{"act.web", not_available},
    KindEntry{"act.interface", not_available},
    KindEntry{"act.notify", not_available},
    KindEntry{"out.deliver", not_available},
    KindEntry{"act.group", not_available},
    KindEntry{"act.group.post", not_available},
    KindEntry{"act.group.task", group_task},
    KindEntry{"act.group.note", group_note},
    KindEntry{"act.group.event", group_event},
    KindEntry{"act.archive", not_available},
    KindEntry{"act.routine", not_available},
    KindEntry{"act.call_workflow", not_available},
    KindEntry{"act.email.attachments", email_attachments},
    KindEntry{"act.file.read", file_op},
    KindEntry{"act.file.write", file_op},
    KindEntry{"act.file.edit", file_op},
    KindEntry{"act.file.append", file_op},
    KindEntry{"act.file.search", file_op},
    KindEntry{"act.file.list", file_op},
    KindEntry{"act.file.delete", file_op},
};

// A kind no table entry knows: the plugin that declares it in its nodes.json runs it. The
// calls into plugins come with the plugin services, so until then a declared kind is refused
// rather than reported unknown.
core::Result<std::string> plugin_node(NodeCall& c) {
  if (auto pm = c.app.services.get<plugins::manager::PluginManager>(app_state::service_name::plugins))
    for (const auto& entry : pm->list())
      for (const auto& def : entry->nodes)
        if (def.kind == c.node.kind)
          return core::fail(c.node.kind + " node '" + c.node.id + "': plugin nodes are not available in this build");
  return core::fail("unknown node kind '" + c.node.kind + "'");
}

}  // namespace

std::string setting_string(const Node& node, std::string_view key) {
  const Json* v = node.setting(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_wait_kind(std::string_view kind) { return kind == "wait.reply" || kind == "wait.delay"; }

std::string record_output(ContextBag& context, const Node& node, Json value) {
  context.set(node.id + ".result", std::move(value));
  return "done";
}

std::string context_text(const ContextBag& context, std::string_view name) {
  const Json* v = context.get(name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

core::Result<std::string> ops_execute(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                      ContextBag& context, Transcripts& transcripts, const std::string& workspace,
                                      uint64_t depth) {
  NodeCall call{app, workflow, node, context, transcripts, workspace, depth};
  for (const auto& entry : kKinds)
    if (entry.kind == node.kind) return entry.action(call);
  return plugin_node(call);
}

}  // namespace workflows::engine
