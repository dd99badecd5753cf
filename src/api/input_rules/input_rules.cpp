/*
 * Serves the input entries as JSON and, for one entry, its channel's recent routing decisions. The
 * trail request derives the channel, the refinement and the manager-chat flag from the entry id,
 * adds the manager's uid, and passes them to one predicate that decides event by event.
 */
#include "api/input_rules/input_rules.hpp"

#include "input_rules/input_entries.hpp"
#include "input_rules/lookups.hpp"

namespace api::input_rules {

namespace ir = ::input_rules;

namespace {

constexpr size_t kTrailLimit = 200;
constexpr std::string_view kManagerChat = "/manager.chat";

}  // namespace

bool trail_event_visible(bool manager_chat, const std::optional<ir::EntryRefinement>& refinement,
                         const std::string& manager_uid, const ir::TrailEntry& e) {
  const bool from_manager = !manager_uid.empty() && (e.peer == manager_uid || e.sender_uid == manager_uid);
  if (manager_chat) return from_manager;
  const bool group = e.peer_kind == "group";
  // Without a refinement, group events and the manager's are both left out.
  if (!refinement) return !group && !from_manager;
  if (refinement->kind == "chat") {
    if (group) return false;
    if (e.sender_uid == refinement->id) return true;
    // The peer counts only when the sender is unknown; an event from a different known sender
    // stays hidden.
    return e.sender_uid.empty() && e.peer == refinement->id;
  }
  if (refinement->kind == "group") return group && e.peer == refinement->id;
  return true;
}

Response list_input_entries(const ApiState& st, Request&) {
  Json inputs = Json::array();
  for (const auto& entry : ir::list_entries(*st.app)) inputs.push_back(entry.to_json());
  Json out = Json::object();
  out["inputs"] = std::move(inputs);
  return Response::json(200, out);
}

Response input_entry_trail(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  // Without a '/' the find gives npos and the whole id is the channel; "x/manager.chat" gives "x".
  const std::string channel = id.substr(0, id.find('/'));
  const std::string manager_uid = ir::manager_uid_for_channel(*st.app, channel);
  const auto refinement = ir::entry_refinement(id);
  const bool manager_chat = id.size() >= kManagerChat.size() && id.ends_with(kManagerChat);
  Json events = Json::array();
  if (auto trail = ir::trail_of(*st.app)) {
    // The limit is applied before the filter, so fewer than 200 events may remain.
    for (const auto& e : trail->recent(channel, kTrailLimit))
      if (trail_event_visible(manager_chat, refinement, manager_uid, e)) events.push_back(e.to_json());
  }
  Json out = Json::object();
  out["events"] = std::move(events);
  return Response::json(200, out);
}

}  // namespace api::input_rules
