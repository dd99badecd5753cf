/*
 * Runs one agent turn for a workflow node and keeps its reply and conversation in the run. Staff
 * member, workspace and prompt are settled first; a refusal there or in the turn itself returns
 * before the bag or the transcripts are touched. The turn is the node host's `staff_turn`, and the
 * session it names is then read back for the transcript.
 */
#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "staff/store.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/node_host.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"

namespace workflows::engine {

namespace {

// Without a registered store of this type the answer is the same as for an unknown name. The
// member is returned by value, so it can be used after the store's mutex is released.
std::optional<staff::Staff> find_staff(app_state::AppState& app, const std::string& name) {
  auto store = std::dynamic_pointer_cast<staff::StaffStore>(
      app.services.get<api::providers::StaffModels>(api::providers::kStaffService));
  if (!store) return std::nullopt;
  std::lock_guard held(store->mutex());
  return store->get(name);
}

}  // namespace

core::Result<std::string> exec_agent(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                     ContextBag& context, Transcripts& transcripts, const std::string& workspace) {
  const std::string name = setting_string(node, "staff");
  const std::string task = context.substitute(setting_string(node, "task"));
  auto member = find_staff(app, name);
  if (!member) return core::fail("staff '" + name + "' not found");

  std::string ws(core::text::trim(setting_string(node, "workspace")));
  if (ws.empty()) ws = workspace;
  const bool known = app.workspaces.with(
      [&](const stores::workspaces::WorkspaceStore& s) { return s.get_workspace(ws).has_value(); });
  if (!known) return core::fail("node '" + node.id + "' selects unknown workspace '" + ws + "'");

  // Any prompt of length above zero is used as it is, blanks included.
  std::string prompt = task;
  if (prompt.empty())
    if (const auto* assigned = member->assignment(ws)) prompt = assigned->task;

  auto host = node_host(app);
  if (!host || !host->staff_turn) return core::fail("staff turns are not available in this process");
  // Workflow "w1", staff "ana" and node "n2" give "wf:w1:ana:n2"; it holds no run id, so a later
  // run of the same node passes the same key.
  const std::string key = "wf:" + workflow.id + ":" + name + ":" + node.id;
  auto turn = host->staff_turn(*member, ws, key, prompt);
  if (!turn.ok()) return turn.error();
  // These are references into `turn`, which has to outlive both.
  const auto& [reply, session_id] = *turn;

  // One hold of the session store from reading the session to taking its messages, so the
  // transcript is the session as the kind change left it.
  std::vector<models::Message> messages;
  {
    auto sessions = app.sessions.lock();
    if (auto session = sessions->get_session(session_id); session && session->kind != "workflow")
      sessions->update_session(session_id, {{"kind", "workflow"}});
    messages = sessions->get_messages(session_id);
  }
  // A node walked again replaces its earlier transcript instead of adding to it.
  transcripts.insert_or_assign(node.id, transcript_entries(messages));
  context.set("result", reply);
  return record_output(context, node, reply);
}

}  // namespace workflows::engine
