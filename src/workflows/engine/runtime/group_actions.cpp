/*
 * Writes notes, tasks and events into team rooms, and makes a room when a node needs one that does
 * not exist yet. The three exec_*_config functions share one path: writer_room checks the room,
 * the fields are filled from the config, and the store is called under the rooms' lock. They take
 * the config apart from the node, so the same code serves a node's own settings and other configs;
 * the exec_group_* functions pass node.extra. Their outcome is a JSON object with "ok" and "kind",
 * and a failure carries its reason in "error".
 */
#include <mutex>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "stores/json_files.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/node_actions.hpp"

namespace workflows::engine {

namespace {

// A config that is not an object acts like one without the key, so callers need no check of their
// own.
const Json* member(const Json& config, std::string_view key) {
  return config.is_object() ? core::json::get(config, key) : nullptr;
}

// The text exactly as set, with no placeholders filled in; anything but text reads as empty.
std::string written(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string substituted(const Json& config, std::string_view key, const ContextBag& context) {
  return context.substitute(written(config, key));
}

Json failure(const std::string& kind, std::string error) {
  Json out = Json::object();
  out["ok"] = false;
  out["kind"] = kind;
  out["error"] = std::move(error);
  return out;
}

// The id goes under a key the caller names, so a task gives {ok, kind, task_id, group} and a note
// has note_id in that place.
Json success(const std::string& kind, const std::string& id_key, const std::string& id, const std::string& group) {
  Json out = Json::object();
  out["ok"] = true;
  out["kind"] = kind;
  out[id_key] = id;
  out["group"] = group;
  return out;
}

// The common start of the writers: the substituted room id of an existing room, or the
// failure object.
core::Result<std::string> writer_room(app_state::AppState& app, const tools::Groups* rooms, const Node& node,
                                      const Json& config, const ContextBag& context, const std::string& kind) {
  const std::string group = substituted(config, "group", context);
  // Tested after substitution, so a placeholder that turns out blank is refused as well.
  if (core::text::is_blank(group)) return core::fail("node '" + node.id + "' needs a group for the " + kind);
  // A null rooms fails here. The writers rely on this: they use rooms->lock and rooms->store only
  // after this function has succeeded.
  if (!rooms || !rooms->rooms) return core::fail("group '" + group + "' not found");
  // This hold ends when the function returns, so each writer takes the lock again for its save.
  std::lock_guard held(*rooms->lock);
  auto store = groups::out::store_of(app);
  if (!store || !store->get(group)) return core::fail("group '" + group + "' not found");
  return group;
}

// Callers keep the result in a local declared before the lock guard, so the lock is released
// before their reference to the rooms is dropped.
std::shared_ptr<const tools::Groups> rooms_of(app_state::AppState& app) { return groups::out::groups_of(app); }

}  // namespace

// Makes the room only if it is missing. An existing room is left as it is, even when the node's
// title, members or workspace differ from it.
core::Status ensure_group(app_state::AppState& app, const std::string& workspace, const Node& node,
                          const std::string& group) {
  auto rooms = rooms_of(app);
  auto store = groups::out::store_of(app);
  if (!rooms || !store) return core::fail("the team rooms are not available in this process");
  // Gives extra something to refer to when the node has no settings object; it has to live as long
  // as that reference.
  const Json empty = Json::object();
  const Json& extra = node.extra.is_object() ? node.extra : empty;
  // One hold for the lookup and the write: a room made by another writer in between is
  // never overwritten.
  std::lock_guard held(*rooms->lock);
  if (store->get(group)) return {};
  groups::types::Group room;
  room.id = group;
  const std::string title = written(extra, "title");
  // A blank title falls back to the room's id.
  room.title = core::text::is_blank(title) ? group : title;
  if (const Json* members = member(extra, "members"); members && members->is_array())
    for (const auto& m : *members)
      if (m.is_string()) room.members.push_back(m.get<std::string>());
  const std::string ws = written(extra, "workspace");
  // The room's own workspace setting comes first, then the workspace passed in by the caller.
  room.workspace = core::text::is_blank(ws) ? workspace : ws;
  room.proposition = written(extra, "proposition");
  room.created_at = room.updated_at = stores::now_iso();
  return store->save(room);
}

Json exec_note_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                      const std::string& author) {
  auto rooms = rooms_of(app);
  auto group = writer_room(app, rooms.get(), node, config, context, "note");
  if (!group.ok()) return failure("note", group.error().message);
  std::string note_id;
  // "note" takes precedence over "note_id". If "note" is present but not text, "note_id" is not
  // consulted and the note gets a new id below.
  if (const Json* n = member(config, "note")) {
    if (n->is_string()) note_id = context.substitute(n->get<std::string>());
  } else {
    note_id = substituted(config, "note_id", context);
  }
  if (core::text::is_blank(note_id)) note_id = stores::new_id();
  const std::string title = substituted(config, "title", context);
  const std::string content = substituted(config, "content", context);
  if (core::text::is_blank(content)) return failure("note", "node '" + node.id + "' needs note content");
  // Only the exact word "write" replaces the content; any other mode, or none, appends.
  const bool write = written(config, "mode") == "write";
  // The read of the current content and the save form one hold, so two appends never lose text.
  std::lock_guard held(*rooms->lock);
  std::string text = content;
  // When no note has this id yet, an append saves the new content alone.
  if (!write)
    if (auto existing = rooms->store->get_note(*group, note_id)) {
      text = existing->content;
      // Puts the addition on its own line without doubling a newline: "a" and "a\n" both become
      // "a\nb" when "b" is added, and an empty note becomes just "b".
      if (!text.empty() && !text.ends_with('\n')) text += '\n';
      text += content;
    }
  auto saved = rooms->store->save_note(*group, note_id, title, text, author, "updated");
  if (!saved.ok()) return failure("note", saved.error().message);
  // Reports the id the store returned, not the one asked for.
  return success("note", "note_id", saved->id, *group);
}

Json exec_task_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                      const std::string& author) {
  auto rooms = rooms_of(app);
  auto group = writer_room(app, rooms.get(), node, config, context, "task");
  if (!group.ok()) return failure("task", group.error().message);
  tools::OfficeTask task;
  task.title = substituted(config, "title", context);
  // The title is the only field of a task that must be filled; the room was already checked by
  // writer_room.
  if (core::text::is_blank(task.title)) return failure("task", "node '" + node.id + "' needs a task title");
  task.id = stores::new_id();
  task.group_id = *group;
  task.details = substituted(config, "details", context);
  task.assignee = substituted(config, "assignee", context);
  // Names the node, whereas created_by and updated_by take the author given by the caller.
  task.requester = "workflow:" + node.id;
  task.status = "open";
  const std::string priority = written(config, "priority");  // used as written
  task.priority = priority.empty() ? "normal" : priority;
  task.due = substituted(config, "due", context);
  task.created_at = task.updated_at = stores::now_iso();
  task.created_by = task.updated_by = author;
  // The task is complete by now, so the lock covers only the save.
  std::lock_guard held(*rooms->lock);
  auto saved = rooms->store->save_task(*group, std::move(task));
  if (!saved.ok()) return failure("task", saved.error().message);
  // The task was moved into the store call, so its id has to be read from the saved result.
  return success("task", "task_id", saved->id, *group);
}

Json exec_event_config(app_state::AppState& app, const Node& node, const Json& config, const ContextBag& context,
                       const std::string& author) {
  auto rooms = rooms_of(app);
  auto group = writer_room(app, rooms.get(), node, config, context, "event");
  if (!group.ok()) return failure("event", group.error().message);
  tools::OfficeEvent event;
  event.title = substituted(config, "title", context);
  event.start = substituted(config, "start", context);
  // Title and start are required, while end, location and notes may stay empty. The start is not
  // parsed here, only tested for being blank.
  if (core::text::is_blank(event.title) || core::text::is_blank(event.start))
    return failure("event", "node '" + node.id + "' needs an event title + start");
  const std::string participants = substituted(config, "participants", context);
  size_t from = 0;
  while (from <= participants.size()) {
    // The min turns "no comma found" into the end of the text, so the last name is handled like
    // the others. "Ann, Bob,," gives "Ann" and "Bob": pieces are trimmed and blank ones dropped.
    const size_t comma = std::min(participants.find(',', from), participants.size());
    const auto piece = core::text::trim(std::string_view(participants).substr(from, comma - from));
    if (!piece.empty()) event.participants.emplace_back(piece);
    from = comma + 1;
  }
  event.id = stores::new_id();
  event.group_id = *group;
  event.end = substituted(config, "end", context);
  event.location = substituted(config, "location", context);
  event.notes = substituted(config, "notes", context);
  event.created_at = event.updated_at = stores::now_iso();
  event.created_by = author;
  std::lock_guard held(*rooms->lock);
  auto saved = rooms->store->save_event(*group, std::move(event));
  if (!saved.ok()) return failure("event", saved.error().message);
  return success("event", "event_id", saved->id, *group);
}

// For the three node forms the author carries just the node's id: a node "n1" signs as
// "workflow:n1".
Json exec_group_note(app_state::AppState& app, const Node& node, const ContextBag& context) {
  return exec_note_config(app, node, node.extra, context, "workflow:" + node.id);
}
Json exec_group_task(app_state::AppState& app, const Node& node, const ContextBag& context) {
  return exec_task_config(app, node, node.extra, context, "workflow:" + node.id);
}
Json exec_group_event(app_state::AppState& app, const Node& node, const ContextBag& context) {
  return exec_event_config(app, node, node.extra, context, "workflow:" + node.id);
}

}  // namespace workflows::engine
