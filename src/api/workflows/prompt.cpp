// The workflow designer's system prompt: the fixed node catalogue, the office context of the
// real ids a workflow may name, the mode, the workflow being edited, the feedback of a failed
// attempt and the answer contract. The fixed texts are compiled in from the files beside this
// one (node_catalogue.txt, mode_texts.txt, answer_contract.txt).
#include <string_view>

#include "api/workflows/answers.hpp"
#include "api/workflows/workflows.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "groups/types.hpp"
#include "routines/routine.hpp"
#include "staff/run/run.hpp"
#include "tools/group_store.hpp"
#include "workflows/store.hpp"

namespace embedded {
// Builds the designer's system prompt in two stages. assistant_office_context takes staff, groups,
// channels, routines and published workflows from their stores one after another, then renders
// them as plain text lines from local lists, after the locks are released. assistant_system_prompt
// does no lookups: it joins that text, passed in by the caller, with the compiled-in texts, the
// mode, the workflow being edited and the feedback.
extern const std::string_view workflow_node_catalogue;
extern const std::string_view workflow_mode_texts;
extern const std::string_view workflow_answer_contract;
}  // namespace embedded

namespace api::workflows {

namespace {

// Line `n` (0-based) of the two mode texts: CREATE first, EDIT second.
std::string_view mode_text(bool editing) {
  const std::string_view all = embedded::workflow_mode_texts;
  const size_t lf = all.find('\n');
  // For a text "A\nB\n", `lf` is 1: creating yields "A" and editing yields "B".
  if (!editing) return all.substr(0, lf);
  std::string_view rest = all.substr(lf + 1);
  // Drops one final newline, since the prompt adds its own after the mode.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  return rest;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::vector<std::string> all_staff_names(app_state::AppState& app) {
  std::vector<std::string> names;
  // The names leave through the captured vector; the callback's return value carries nothing.
  staff::run::with_store(app, [&](staff::StaffStore& s) {
    for (const auto& m : s.list_for(std::nullopt)) names.push_back(m.name);
    return 0;
  });
  return names;
}

std::vector<std::string> all_channel_ids(app_state::AppState& app) {
  std::vector<std::string> ids;
  // Without a channel manager the list stays empty, which callers cannot tell from an office
  // without channels.
  if (auto channels = connectors::manager::of(app.services))
    channels->with_store([&](connectors::store::ChannelStore& s) {
      for (const auto& c : s.list()) ids.push_back(c.id);
    });
  return ids;
}

std::string assistant_office_context(const ApiState& st, const std::string& workspace_id) {
  app_state::AppState& app = *st.app;
  const std::vector<std::string> staff = all_staff_names(app);
  std::vector<groups::types::Group> rooms;
  // When the groups service is absent, or its store is not a GroupStore, `rooms` stays empty and
  // the prompt shows "(none yet)".
  if (auto g = app.services.get<tools::Groups>(app_state::service_name::groups))
    if (auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(g->store)) {
      // Held only while the groups are listed, so the later store reads and the text building run
      // without it.
      std::lock_guard lock(*g->lock);
      rooms = store->list_for(std::nullopt);
    }
  std::vector<connectors::types::Channel> channels;
  if (auto m = connectors::manager::of(app.services))
    m->with_store([&](connectors::store::ChannelStore& s) { channels = s.list(); });
  const auto routines = ::routines::load(app.data_dir());
  const auto published = ::workflows::WorkflowStore(app.data_dir()).all_published();

  std::string out = "OFFICE CONTEXT (the ONLY ids you may reference):\n";
  out += "STAFF: " + join(staff, ", ") + "\n";
  out += "WORKSPACE (current): " + workspace_id + "\n";
  out += "GROUPS:\n";
  // A group without a workspace of its own is shown under the current one: with workspace_id "w1"
  // and an empty `g.workspace`, the line reads "(workspace w1, members: ...".
  for (const auto& g : rooms)
    out += "- " + g.id + " " + quoted(g.title) + " (workspace " + (g.workspace.empty() ? workspace_id : g.workspace) +
           ", members: " + join(g.members, ", ") + ")\n";
  if (rooms.empty()) out += "- (none yet)\n";
  out += "CHANNELS:\n";
  for (const auto& c : channels) {
    std::vector<std::string> names;
    // Of a channel's capabilities only the interface names reach the prompt; a channel with none
    // reads "interfaces: none".
    for (const auto& i : c.capabilities.interfaces) names.push_back(i.name);
    out += "- " + c.id + " " + quoted(c.title) + " (interfaces: " + (names.empty() ? "none" : join(names, ", ")) +
           ")\n";
  }
  out += "ROUTINES:\n";
  for (const auto& r : routines) out += "- " + r.id + " " + quoted(r.title) + "\n";
  if (routines.empty()) out += "- (none yet)\n";
  std::vector<std::string> flows;
  // Published workflows come from all workspaces, so each id carries its own, as in "digest (w1)".
  for (const auto& [workspace, pub] : published) flows.push_back(pub.doc.id + " (" + workspace + ")");
  out += "WORKFLOWS (for act.call_workflow): " + (flows.empty() ? std::string("(none)") : join(flows, ", ")) + "\n";
  return out;
}

std::string assistant_system_prompt(const std::string& workspace_id, const std::string& office_context, bool editing,
                                    const std::string& current_workflow_json, const std::string& feedback) {
  std::string out =
      "You are the workflow assistant inside TolVane's workflow designer. The user describes automation in plain "
      "language; you DESIGN the workflow graph and return it.\n\n";
  out += embedded::workflow_node_catalogue;
  out += "\n\n";
  out += office_context;
  out += "\n";
  out += "MODE: ";
  out += mode_text(editing);
  out += "\n";
  // `current_workflow_json` is used only when editing. The fence closes without a newline; the
  // next append supplies it, and when creating that same append leaves a blank line instead.
  if (editing) out += "CURRENT WORKFLOW:\n```json\n" + current_workflow_json + "\n```";
  out += "\n";
  out += feedback;
  out += "\n";
  out += embedded::workflow_answer_contract;
  // Appended straight after the contract, so any line break between the two has to come from the
  // end of the contract text.
  out += "WORKSPACE (current): " + workspace_id;
  return out;
}

}  // namespace api::workflows
