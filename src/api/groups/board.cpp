// A room's notes, task board and calendar over the room store the room tools use, and the
// day view over every room. Board changes leave a silent system note in the room.
#include "api/groups/common.hpp"
#include "api/groups/groups.hpp"
#include "app_state/app_state.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "groups/office.hpp"
#include "groups/out.hpp"
#include "stores/json_files.hpp"

namespace api::groups {

namespace {

using ::groups::types::GroupStore;
using ::groups::types::is_plain_id;
using core::record::field;
using tools::OfficeEvent;
using tools::OfficeTask;
using namespace detail;

// One wording for three cases: no store to ask, an id that is not plain, and, in the list
// handlers, a room the store does not have. The caller cannot tell them apart.
const std::string kNotFound = "group not found";

// Only the empty string is replaced: a name of spaces is kept as it stands, since nothing here
// trims it.
std::string author_of(const std::string& by) { return by.empty() ? "admin" : by; }

struct NoteBody {
  std::string title;
  std::string content;
  std::string by;
};
constexpr auto kNote = core::record::table<NoteBody>("GroupNotePayload", field<&NoteBody::title>("title"),
                                                     field<&NoteBody::content>("content"), field<&NoteBody::by>("by"));
struct PinBody {
  bool pinned = false;
};
// The one field in these body tables marked Required. False is a real order (unpin), so a request
// that left it out could not be told from one that meant it.
constexpr auto kPin =
    core::record::table<PinBody>("SetNotePinnedRequest", field<&PinBody::pinned>("pinned", core::record::Required));

struct TaskBody {
  std::string title, details, assignee, requester, status, priority, due, result, by;
};
constexpr auto kTask = core::record::table<TaskBody>(
    "GroupTaskPayload", field<&TaskBody::title>("title"), field<&TaskBody::details>("details"),
    field<&TaskBody::assignee>("assignee"), field<&TaskBody::requester>("requester"),
    field<&TaskBody::status>("status"), field<&TaskBody::priority>("priority"), field<&TaskBody::due>("due"),
    field<&TaskBody::result>("result"), field<&TaskBody::by>("by"));

struct EventBody {
  std::string title, start, end;
  // Kept as raw JSON because two shapes are accepted, an array of strings or one comma-separated
  // string; read_participants turns either into a list.
  Json participants;
  std::string location, notes, by;
};
constexpr auto kEvent = core::record::table<EventBody>(
    "GroupEventPayload", field<&EventBody::title>("title"), field<&EventBody::start>("start"),
    field<&EventBody::end>("end"), field<&EventBody::participants>("participants"),
    field<&EventBody::location>("location"), field<&EventBody::notes>("notes"), field<&EventBody::by>("by"));

// `by` is left out on purpose: the author travels beside this object as its own argument, with the
// fallback of author_of already applied.
Json task_body_json(const TaskBody& b) {
  Json j = Json::object();
  j["title"] = b.title;
  j["details"] = b.details;
  j["assignee"] = b.assignee;
  j["requester"] = b.requester;
  j["status"] = b.status;
  j["priority"] = b.priority;
  j["due"] = b.due;
  j["result"] = b.result;
  return j;
}

// A body that is no object, a missing key and a value of another type (the number 5, say) all give
// "", so callers treat them just like an empty field.
std::string text_of(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The store call under the store's one lock; `f` gets the store.
template <class F>
auto locked(GroupStore& s, F&& f) {
  // Held until `f` has returned. The result comes back by value, so callers go on working with it
  // after the lock is released; a check and the action that depends on it must sit in the same
  // `f`.
  std::lock_guard g(*s.lock());
  return f(s);
}

// The metadata of a board note: {<kind>_id, office, change, by} ("silent" is added on posting).
Json board_meta(const char* id_key, const std::string& id, const char* office, const char* change,
                const std::string& by) {
  Json meta = Json::object();
  meta[id_key] = id;
  meta["office"] = office;
  meta["change"] = change;
  meta["by"] = by;
  return meta;
}

// Array entries are taken as they are, even empty ones, and non-strings are skipped; pieces of a
// string are trimmed and dropped when blank. Duplicates stay in both shapes, and any other JSON
// type gives an empty list.
std::vector<std::string> read_participants(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    size_t from = 0;
    // `<=` lets the search start right at the end, which substr allows; the last step moves past
    // it and ends the loop. "Ann, ,Bo" (8 characters) starts at 0, 4 and 6, drops the blank middle
    // piece, yields Ann and Bo, and stops at 9. An empty string makes one pass and adds nothing.
    while (from <= text.size()) {
      size_t comma = text.find(',', from);
      if (comma == std::string::npos) comma = text.size();
      std::string piece(core::text::trim(std::string_view(text).substr(from, comma - from)));
      if (!piece.empty()) out.push_back(std::move(piece));
      from = comma + 1;
    }
  }
  return out;
}

}  // namespace

// ---- notes

Response list_group_notes(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  // The store pointer is tested first, then the id, so an id from the request reaches the store
  // only once it has passed is_plain_id.
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  return locked(*s, [&](GroupStore& g) {
    // Asked under the same lock as the listing, so the answer holds for the list that follows. It
    // also separates an unknown room (404) from a room without notes (an empty array).
    if (!g.get(gid)) return failure(404, kNotFound);
    Json list = Json::array();
    for (const auto& n : g.list_notes(gid)) list.push_back(::groups::types::note_to_json(n));
    return answer("notes", list);
  });
}

Response get_group_note(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  auto note = locked(*s, [&](GroupStore& g) { return g.get_note(gid, req.param("nid")); });
  // The room is not looked up separately: whatever keeps the store from yielding the note, the
  // answer is this one.
  if (!note) return failure(404, "note not found");
  return answer("note", ::groups::types::note_to_json(*note));
}

namespace {

// Shared by creating and updating, which differ only in where `note_id` comes from and in the
// `change` word handed to the store. The body is read first, so a bad body is refused before the
// room id is looked at.
Response save_note(const ApiState& st, Request& req, const std::string& note_id, const char* change) {
  NoteBody body;
  if (auto refused = read_body(req, kNote, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  // Title and content are passed on even when empty; there is no field-by-field merge here as
  // there is for tasks, so an update should send both.
  auto saved = locked(*s, [&](GroupStore& g) {
    return g.save_note(gid, note_id, body.title, body.content, author_of(body.by), change);
  });
  if (!saved) return failure(400, saved.error().message);
  return done("note", ::groups::types::note_to_json(*saved));
}

}  // namespace

// The fresh id is what makes this a creation; the update below passes the id from the request
// instead.
Response create_group_note(const ApiState& st, Request& req) { return save_note(st, req, stores::new_id(), "created"); }

Response update_group_note(const ApiState& st, Request& req) {
  return save_note(st, req, req.param("nid"), "updated");
}

Response delete_group_note(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  // No body is read here, so there is no `by` to take the author from and the name is fixed.
  // Pinning does the same, as its body carries only the flag.
  auto removed = locked(*s, [&](GroupStore& g) { return g.delete_note(gid, req.param("nid"), "admin"); });
  if (!removed) return failure(400, removed.error().message);
  return done();
}

Response set_group_note_pinned(const ApiState& st, Request& req) {
  PinBody body;
  if (auto refused = read_body(req, kPin, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  auto changed = locked(*s, [&](GroupStore& g) { return g.set_note_pinned(gid, req.param("nid"), body.pinned, "admin"); });
  if (!changed) return failure(400, changed.error().message);
  return done("note", ::groups::types::note_to_json(*changed));
}

Response group_note_history(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  Json list = Json::array();
  // The lock covers only the fetch: the loop walks the returned value, which lives until the loop
  // ends, after the lock has been released.
  for (const auto& r : locked(*s, [&](GroupStore& g) { return g.note_history(gid, req.param("nid")); }))
    list.push_back(r.to_json());
  return answer("history", list);
}

// ---- tasks

OfficeTask group_task_from_payload(const std::string& group_id, const std::string& task_id, const Json& body,
                                   const std::string& author) {
  // Read once, so a new card's created_at and updated_at are exactly equal.
  const std::string now = stores::now_iso();
  OfficeTask t;
  t.id = task_id;
  t.group_id = group_id;
  t.title = text_of(body, "title");
  t.details = text_of(body, "details");
  t.assignee = text_of(body, "assignee");
  t.due = text_of(body, "due");
  t.result = text_of(body, "result");
  const std::string requester = text_of(body, "requester"), status = text_of(body, "status"),
                    priority = text_of(body, "priority");
  // Three fields get a fallback when empty. A body with only a title, written by "admin", gives
  // requester "admin" and the default status and priority, while details, assignee, due and result
  // stay empty. Values that were given are not checked here.
  t.requester = requester.empty() ? author : requester;
  t.status = status.empty() ? std::string(::groups::office::default_status) : status;
  t.priority = priority.empty() ? std::string(::groups::office::default_priority) : priority;
  t.created_at = t.updated_at = now;
  t.created_by = t.updated_by = author;
  return t;
}

Response list_group_tasks(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  bool include_done = true;
  // Without the parameter everything is listed. Once it is present, only the exact texts "1" and
  // "true" keep that; "0", "TRUE" or an empty value switch to open tasks alone.
  if (auto v = req.query_param("include_done")) include_done = *v == "1" || *v == "true";
  return locked(*s, [&](GroupStore& g) {
    if (!g.get(gid)) return failure(404, kNotFound);
    Json list = Json::array();
    for (const auto& t : g.list_tasks(gid))
      if (include_done || t.status == "open") list.push_back(::groups::office::task_json(g, t));
    return answer("tasks", list);
  });
}

Response create_group_task(const ApiState& st, Request& req) {
  TaskBody body;
  if (auto refused = read_body(req, kTask, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  const std::string author = author_of(body.by);
  // The parsed body goes back to JSON so that the defaults are filled in by
  // group_task_from_payload and need no second copy here.
  OfficeTask card = group_task_from_payload(gid, stores::new_id(), task_body_json(body), author);
  auto saved = locked(*s, [&](GroupStore& g) { return g.save_task(gid, card); });
  if (!saved) return failure(400, saved.error().message);
  // Built from the card the store returned. With title "Buy ink" and neither assignee nor due it
  // reads: 📋 Task added: "Buy ink" → unassigned. Posting comes after the save and outside the
  // lock, and its result is dropped, so it does not alter the answer.
  std::string note = "📋 Task added: \"" + saved->title + "\" → " + (saved->assignee.empty() ? "unassigned" : saved->assignee);
  if (!saved->due.empty()) note += " (due " + saved->due + ")";
  (void)::groups::out::post_system_note(*st.app, gid, note, board_meta("task_id", saved->id, "task", "created", author));
  return done("task", ::groups::types::task_to_json(*saved));
}

Response update_group_task(const ApiState& st, Request& req) {
  TaskBody body;
  if (auto refused = read_body(req, kTask, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid"), tid = req.param("tid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  const std::string author = author_of(body.by);
  // Reading, merging and saving share one hold of the lock; split apart, two updates at once could
  // each write back a stale card and lose the other's field. The return type is spelled out
  // because core::fail alone does not name the value type.
  auto saved = locked(*s, [&](GroupStore& g) -> core::Result<OfficeTask> {
    auto card = g.get_task(gid, tid);
    if (!card) return core::fail("task '" + tid + "' not found");
    // A change sets fields but never clears one; the requester stays as first stored.
    for (auto [given, field] : {std::pair{&body.title, &OfficeTask::title}, std::pair{&body.details, &OfficeTask::details},
                                std::pair{&body.assignee, &OfficeTask::assignee},
                                std::pair{&body.status, &OfficeTask::status},
                                std::pair{&body.priority, &OfficeTask::priority}, std::pair{&body.due, &OfficeTask::due},
                                std::pair{&body.result, &OfficeTask::result}})
      if (!given->empty()) (*card).*field = *given;
    // Creation time, creator and requester stay as read from the store.
    card->updated_by = author;
    return g.save_task(gid, *card);
  });
  // A task that was not found arrives here too, as a failure from the lambda, and is answered with
  // 400 and its message.
  if (!saved) return failure(400, saved.error().message);
  const bool finished = saved->status == "done";
  // Uses the merged card, so a result stored earlier counts as well. Done with result "Sent" ends
  // in "Sent"; done without one ends in "status: done"; an open task ends in "status: open"
  // whatever its result.
  const std::string tail =
      finished && !saved->result.empty() ? saved->result : "status: " + saved->status;
  const std::string note = std::string(finished ? "✅" : "📋") + " Task \"" + saved->title + "\" — " + tail;
  (void)::groups::out::post_system_note(*st.app, gid, note, board_meta("task_id", saved->id, "task", "updated", author));
  return done("task", ::groups::types::task_to_json(*saved));
}

Response delete_group_task(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  auto removed = locked(*s, [&](GroupStore& g) { return g.delete_task(gid, req.param("tid")); });
  if (!removed) return failure(400, removed.error().message);
  return done();
}

// ---- events and the day view

Response list_group_events(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  // Passed on as it came, absent or not; choosing the matching events is left to the store.
  const std::optional<std::string> day = req.query_param("day");
  return locked(*s, [&](GroupStore& g) {
    if (!g.get(gid)) return failure(404, kNotFound);
    Json list = Json::array();
    // event_json takes the store as well as the event, so it runs inside the lock; the
    // single-event answer after a booking uses event_to_json, which needs no store.
    for (const auto& e : g.list_events(gid, day)) list.push_back(::groups::office::event_json(g, e));
    return answer("events", list);
  });
}

Response create_group_event(const ApiState& st, Request& req) {
  EventBody body;
  if (auto refused = read_body(req, kEvent, body)) return *refused;
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  const std::string author = author_of(body.by);
  OfficeEvent event;
  event.id = stores::new_id();
  event.group_id = gid;
  event.title = body.title;
  event.start = body.start;
  event.end = body.end;
  event.participants = read_participants(body.participants);
  event.location = body.location;
  event.notes = body.notes;
  event.created_at = event.updated_at = stores::now_iso();
  event.created_by = author;
  // Times and title are not checked in this handler; a refusal by the store becomes a 400 with its
  // message, and no note is posted then.
  auto saved = locked(*s, [&](GroupStore& g) { return g.save_event(gid, event); });
  if (!saved) return failure(400, saved.error().message);
  (void)::groups::out::post_system_note(*st.app, gid, "📅 Event booked: \"" + saved->title + "\" → " + saved->start,
                                        board_meta("event_id", saved->id, "event", "created", author));
  return done("event", ::groups::types::event_to_json(*saved));
}

Response delete_group_event(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  auto removed = locked(*s, [&](GroupStore& g) { return g.delete_event(gid, req.param("eid")); });
  if (!removed) return failure(400, removed.error().message);
  return done();
}

// Answers 200 even without a store: the digest is then an empty string, both lists are empty and
// the date comes from the system clock.
Response office_today(const ApiState& st, Request&) {
  Json out = Json::object();
  Json tasks = Json::array(), events = Json::array();
  std::string digest, date;
  if (auto s = store(st)) {
    // Taken for the whole block, so digest, tasks, events and date are all read under one hold of
    // the lock.
    std::lock_guard g(*s->lock());
    // Needs its name, or it would be destroyed at once. Declared after the guard, it is destroyed
    // before the lock is released; keep that order.
    const GroupStore::ReadMemo once(*s);
    digest = s->compose_digest_held("(all rooms)");
    for (const auto& t : s->all_tasks()) tasks.push_back(::groups::office::task_json(*s, t));
    for (const auto& e : s->all_events()) events.push_back(::groups::office::event_json(*s, e));
    // The store's own clock is used, so the date goes with the data read beside it.
    date = ::groups::office::local_date(s->now());
  } else {
    date = ::groups::office::local_date(std::chrono::system_clock::now());
  }
  out["date"] = date;
  out["digest"] = digest;
  out["tasks"] = std::move(tasks);
  out["events"] = std::move(events);
  return Response::json(200, out);
}

}  // namespace api::groups
