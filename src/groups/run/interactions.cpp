/*
 * Carries out a room's configured interaction (a task, an event, a channel message, an archived
 * file or a workflow) and reports the outcome in the room. The entry function copies the room and
 * interaction under the store's mutex, builds the template variables and picks the method for the
 * kind. A request that cannot be attempted comes back as a failure and posts nothing; an action
 * that was attempted and refused comes back as a record with "ok" false, which is posted like a
 * success.
 */
#include "groups/run/interactions.hpp"

#include <mutex>

#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "groups/run/seams.hpp"
#include "stores/json_files.hpp"

namespace groups::run {

namespace {

using types::Group;
using types::GroupInteraction;

// The text of `key` when the member is a JSON string, else the default.
std::string setting(const Json& config, const char* key, std::string fallback = {}) {
  if (config.is_object())
    if (auto it = config.find(key); it != config.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Gives empty text when the metadata is not an object or the member is missing or not a string.
std::string meta_text(const Json& meta, const char* key) {
  if (!meta.is_object()) return {};
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each key is set even when the message lacks it, so an empty value from the message replaces a
// setting of the same name when the variables are merged.
Json context_of(const types::GroupMessage& m, const std::string& peer, std::string channel) {
  constexpr std::string_view kSecretary = "secretary_";
  // Only the prefix changes: "secretary_a_b" becomes "secretary-a_b".
  if (channel.starts_with(kSecretary)) channel = "secretary-" + channel.substr(kSecretary.size());
  Json c = Json::object();
  c["peer"] = peer;
  c["peer_title"] = meta_text(m.meta, "peer_title");
  c["from_channel"] = channel;
  for (const char* key : {"message_id", "random_id", "date_ms", "reply_to", "reply_to_date", "sender_uid",
                          "sender_label"})
    c[key] = meta_text(m.meta, key);
  const auto mentioned = m.meta.is_object() ? m.meta.find("mentioned") : m.meta.end();
  // The object test comes first, so the iterator is not used for metadata of another type.
  // Anything but a JSON true counts as not mentioned.
  c["mentioned"] = m.meta.is_object() && mentioned != m.meta.end() && mentioned->is_boolean() && mentioned->get<bool>();
  return c;
}

// The template variables: the settings, then the inbound context, the caller's arguments,
// and last `group` and `time`, which nothing overrides. A config that is not an object is
// the whole of them.
Json variables_of(const api::ApiState& st, const Group& room, const GroupInteraction& it, const Json& args) {
  Json vars = it.config;
  if (!vars.is_object()) return vars;
  // Locks the store's mutex inside, so the variables must be built while the caller does not hold
  // it.
  if (auto ctx = latest_inbound_context(st, room.id))
    for (const auto& [k, v] : ctx->items()) vars[k] = v;
  if (args.is_object())
    for (const auto& [k, v] : args.items()) vars[k] = v;
  vars["group"] = room.title;
  vars["time"] = stores::now_iso();
  return vars;
}

// The record of an action that was attempted and refused; its error text ends up in the room's
// note.
Json failed(const std::string& kind, std::string error) {
  Json r = Json::object();
  r["ok"] = false;
  r["kind"] = kind;
  r["error"] = std::move(error);
  return r;
}

// The common start of a success record. Each kind adds the fields that its note reads back by
// name, so the two must be changed together.
Json done(const std::string& kind) {
  Json r = Json::object();
  r["ok"] = true;
  r["kind"] = kind;
  return r;
}

// One execution of an interaction. Apart from the store pointer and the variables it holds
// references to the caller's objects, so it must not outlive the call that made it.
struct Run {
  const api::ApiState& st;
  std::shared_ptr<types::GroupStore> store;
  const Group& room;
  const GroupInteraction& it;
  const std::string& name;
  Json vars;

  // The fallback is rendered too, which lets a default contain a placeholder. It applies when the
  // setting is missing or not text; an empty setting stays empty.
  std::string rendered(const char* key, std::string fallback = {}) const {
    return out::render(setting(it.config, key, std::move(fallback)), vars);
  }
  std::string mark() const { return "interaction:" + name; }

  core::Result<Json> task() const {
    const std::string title = rendered("title");
    // Checked after rendering: a title of "${subject}" without such a variable comes out empty and
    // is refused before anything is saved.
    if (core::text::is_blank(title)) return core::fail("task interaction needs a title");
    tools::OfficeTask card;
    card.id = stores::new_id();
    card.group_id = room.id;
    card.title = title;
    card.assignee = rendered("assignee");
    card.due = rendered("due");
    // Taken as written, without filling placeholders.
    card.priority = setting(it.config, "priority", "normal");
    card.details = rendered("details");
    card.requester = name;
    card.status = "open";
    card.created_at = card.updated_at = stores::now_iso();
    card.created_by = card.updated_by = mark();
    auto saved = [&] {
      std::lock_guard g(*store->lock());
      return store->save_task(room.id, card);
    }();
    if (!saved) return failed(it.kind, saved.error().message);
    Json r = done(it.kind);
    // The answer is read from what the store returned, not from the card handed to it.
    r["task_id"] = saved->id;
    r["title"] = saved->title;
    r["assignee"] = saved->assignee;
    return r;
  }

  core::Result<Json> event() const {
    const std::string title = rendered("title");
    const std::string start = rendered("start");
    // Only blankness is checked here; the start goes to the store as text.
    if (core::text::is_blank(title) || core::text::is_blank(start))
      return core::fail("event interaction needs a title and a start");
    tools::OfficeEvent ev;
    ev.id = stores::new_id();
    ev.group_id = room.id;
    ev.title = title;
    ev.start = start;
    ev.end = rendered("end");
    ev.location = rendered("location");
    const std::string people = rendered("participants");
    // Splits at commas, trims and drops empty pieces. For "Ann, ,Bob" (9 characters) the pieces
    // begin at 0, 4 and 6 and the middle one is dropped; the last has no comma, so it ends at 9
    // and the next start, 10, stops the loop. Empty text makes one pass and adds nobody.
    for (size_t from = 0; from <= people.size();) {
      const size_t comma = std::min(people.find(',', from), people.size());
      const std::string_view piece = core::text::trim(std::string_view(people).substr(from, comma - from));
      if (!piece.empty()) ev.participants.emplace_back(piece);
      from = comma + 1;
    }
    ev.created_at = ev.updated_at = stores::now_iso();
    ev.created_by = mark();
    auto saved = [&] {
      std::lock_guard g(*store->lock());
      return store->save_event(room.id, ev);
    }();
    if (!saved) return failed(it.kind, saved.error().message);
    Json r = done(it.kind);
    r["event_id"] = saved->id;
    r["title"] = saved->title;
    r["start"] = saved->start;
    return r;
  }

  core::Result<Json> channel() const {
    const std::string workspace = setting(it.config, "workspace");
    const std::string channel = rendered("channel");
    const std::string to = rendered("to");
    // Without an inbound message, and unless the settings or arguments supply them, ${peer} and
    // ${from_channel} render to nothing, which is how a reply with nobody to answer is caught
    // here.
    if (channel.empty() || to.empty())
      return core::fail(
          "channel interaction needs a channel and a target — ${peer}/${from_channel} need an inbound message to "
          "answer");
    std::string text = rendered("template");
    // A blank template falls back to the "answer" variable, so a caller can pass the finished text
    // as an argument.
    if (core::text::is_blank(text) && vars.is_object())
      if (auto a = vars.find("answer"); a != vars.end() && a->is_string()) text = a->get<std::string>();
    auto sent = send_on_channel(*st.app, workspace, channel, to, text);
    if (!sent) return failed(it.kind, sent.error().message);
    Json r = done(it.kind);
    r["channel"] = channel;
    r["to"] = to;
    r["text"] = text;
    return r;
  }

  core::Result<Json> archive() const {
    // The room's workspace is the default, and an empty setting does not replace it.
    std::string workspace = room.workspace;
    if (it.config.is_object())
      if (auto w = it.config.find("workspace"); w != it.config.end() && w->is_string() && !w->get<std::string>().empty())
        workspace = w->get<std::string>();
    const std::string category = rendered("category", "misc");
    // By default the file is the one named by the "path" variable: arguments of {"path":
    // "in/a.pdf"} archive "in/a.pdf".
    const std::string source = rendered("source", "${path}");
    auto filed = store->archive_file(workspace, source, category, room.id, mark());
    if (!filed) return failed(it.kind, filed.error().message);
    Json r = done(it.kind);
    // This text becomes the room's note word for word.
    r["summary"] = *filed;
    return r;
  }

  core::Result<Json> workflow() const {
    const std::string workspace = setting(it.config, "workspace");
    const std::string id = setting(it.config, "workflow_id");
    if (id.empty()) return core::fail("workflow interaction needs a workflow_id");
    // The workflow receives the same merged variables that the other kinds render their templates
    // with.
    auto run = run_workflow(st, workspace, id, "on_demand", vars);
    if (!run) return failed(it.kind, run.error().message);
    Json r = done(it.kind);
    r["run_id"] = *run;
    r["workflow"] = id;
    return r;
  }
};

std::string note_text(const std::string& kind, const std::string& name, const Json& r) {
  auto text = [&](const char* key) { return r.value(key, std::string()); };
  // Failure is tested before the kind, so a refused action of any kind reads the same. Missing
  // fields read as empty text.
  if (!r.value("ok", false)) return "⚠️ " + name + " failed: " + text("error");
  if (kind == "task") {
    const std::string who = text("assignee").empty() ? "unassigned" : text("assignee");
    return "📋 " + name + " — task \"" + text("title") + "\" added for " + who;
  }
  if (kind == "event") return "📅 " + name + " — \"" + text("title") + "\" booked for " + text("start");
  if (kind == "channel") return "📤 " + name + " — sent to " + text("to");
  if (kind == "archive") return text("summary");
  // What remains is a workflow, because an unknown kind has already returned as a failure before a
  // note is made.
  return "⚙️ " + name + " — workflow started (" + text("run_id") + ")";
}

}  // namespace

std::optional<Json> latest_inbound_context(const api::ApiState& st, const std::string& room_id) {
  auto store = out::store_of(*st.app);
  if (!store) return std::nullopt;
  // Callers must not hold this mutex, which cannot be locked twice by one thread.
  std::lock_guard g(*store->lock());
  const auto messages = store->list_messages(room_id);
  // Walks from the end of the list, so the last usable channel message wins.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "channel") continue;
    std::string peer = meta_text(m->meta, "peer");
    // The author takes the place of a missing peer. A message with neither a peer nor a channel is
    // passed over for an earlier one.
    if (peer.empty()) peer = m->author;
    const std::string channel = meta_text(m->meta, "channel");
    if (peer.empty() && channel.empty()) continue;
    return context_of(*m, peer, channel);
  }
  return std::nullopt;
}

core::Result<Json> run_interaction(const api::ApiState& st, const std::string& room_id,
                                   const std::string& interaction_id, const Json& args, bool quiet) {
  auto store = out::store_of(*st.app);
  if (!store) return core::fail("the group store is not available in this process");
  std::optional<Group> room;
  std::optional<GroupInteraction> it;
  {
    std::lock_guard g(*store->lock());
    room = store->get(room_id);
    if (!room) return core::fail("group '" + room_id + "' not found");
    for (const auto& i : room->interactions)
      if (i.id == interaction_id) {
        it = i;
        break;
      }
  }
  if (!it) return core::fail("interaction '" + interaction_id + "' not found");
  if (!it->enabled) return core::fail("interaction is disabled");

  // An interaction without a label goes by its kind, in the notes and in the mark left on saved
  // records.
  const std::string name = it->label.empty() ? it->kind : it->label;
  const Run run{st, store, *room, *it, name, variables_of(st, *room, *it, args)};
  // Starts as a failure, so a kind that matches no branch below leaves with this message.
  core::Result<Json> result = core::fail("unknown interaction kind '" + it->kind + "'");
  if (it->kind == "task") result = run.task();
  else if (it->kind == "event") result = run.event();
  else if (it->kind == "channel") result = run.channel();
  else if (it->kind == "archive") result = run.archive();
  else if (it->kind == "workflow") result = run.workflow();
  // Such failures reach the caller alone; the room gets no note.
  if (!result) return result;

  Json meta = Json::object();
  meta["interaction_id"] = it->id;
  meta["interaction_kind"] = it->kind;
  meta["result"] = *result;
  const std::string text = note_text(it->kind, name, *result);
  // Records of the room's own board are quiet; a sent message or a started workflow calls
  // the members unless the caller asked for quiet.
  if (quiet || it->kind == "task" || it->kind == "event" || it->kind == "archive")
    (void)out::post_system_note(*st.app, room_id, text, std::move(meta));
  else
    (void)out::post_message(st, room_id, "system", "system", text, std::move(meta));
  // The answer describes the action itself, so a note that could not be posted does not change it.
  return result;
}

}  // namespace groups::run
