// The node kinds that hand their work to another part of the program: agent turns, skills,
// tool servers, the web, channel and workspace interfaces, plugins, messages on channels,
// team rooms and the archive, routines and sub-workflows. Each answers the route the walk
// follows ("done") after recording its output under the node's id and ".result", or the
// error that ends the run; outside failures that the kind reports as output do not end it.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/run.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

// "act.agent", "act.task": one turn of the staff member `staff` in the session of
// "wf:{workflow}:{staff}:{node}"; the session's messages become the node's transcript.
core::Result<std::string> exec_agent(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                     ContextBag& context, Transcripts& transcripts, const std::string& workspace);

// "act.skill": the SKILL.md text of the named skill of the workspace's company.
core::Result<std::string> exec_skill(app_state::AppState& app, const Node& node, ContextBag& context,
                                     const std::string& workspace);
// "act.mcp": the tool "mcp_{server}_{tool}" of a connected tool server.
core::Result<std::string> exec_mcp(app_state::AppState& app, const Node& node, ContextBag& context);
// "act.web": a web search, or with `mode` "fetch" one page as text (never from a link-local
// address or this manager's own port), the fetch ended early once `cancel` is set; also
// sets "articles".
core::Result<std::string> exec_web(app_state::AppState& app, const Node& node, ContextBag& context,
                                   const CancelFlag& cancel = {});
// "act.interface": a named interface of a channel, or of a workspace ("workspace:{id}").
core::Result<std::string> exec_interface(app_state::AppState& app, const Node& node, ContextBag& context);
// Any kind the program does not know: the plugin that declares it runs it.
core::Result<std::string> exec_plugin_node(app_state::AppState& app, const Node& node, ContextBag& context,
                                           const std::string& workspace);

// "act.notify", "out.deliver": the filled template sent to `to` on `channel`.
core::Result<std::string> exec_notify(app_state::AppState& app, const Node& node, ContextBag& context,
                                      const std::string& workspace);

// "act.group": the room made sure of, then a trigger message posted into it.
core::Result<std::string> exec_group(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                     ContextBag& context, const std::string& workspace);
// "act.group.post": a trigger post, or the run's inbound message relayed as a channel post.
core::Result<std::string> exec_group_post(app_state::AppState& app, const Node& node, ContextBag& context);
// "act.archive": one file filed into the workspace's archive.
core::Result<std::string> exec_archive(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                       ContextBag& context, const std::string& workspace);

// "act.routine": one run of a routine, now.
core::Result<std::string> exec_routine(app_state::AppState& app, const Node& node, ContextBag& context);
// "act.call_workflow": the published workflow `workflow_id` of the workspace run as a nested
// run at `depth` + 1; its outcome is not looked at.
core::Result<std::string> exec_call_workflow(app_state::AppState& app, const Node& node, ContextBag& context,
                                             const std::string& workspace, uint64_t depth);

}  // namespace workflows::engine
