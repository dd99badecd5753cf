// A room while it runs: its transcript (list, post as the user, empty), its live event
// stream, whose turn is running, compaction of the members' room sessions, and the group
// runner through which an agent run posts into a room.
#include <chrono>

#include "api/events/events_stream.hpp"
#include "api/groups/common.hpp"
#include "api/groups/groups.hpp"
#include "api/sessions/compaction.hpp"
#include "app_state/app_state.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "groups/run/compaction.hpp"

namespace api::groups {

namespace {

using ::groups::types::Group;
using ::groups::types::is_plain_id;
using core::record::field;
using namespace detail;

// Used with failure(), whose body carries "ok": false. The stream and compaction endpoints answer
// through Response::error instead, whose body has just "error".
const std::string kNotFound = "group not found";

struct PostBody {
  std::string content;
};
constexpr auto kPost =
    core::record::table<PostBody>("PostGroupMessageRequest", field<&PostBody::content>("content"));

// Both ids are optional: an absent one reaches compact_session_core as an empty optional.
struct CompactBody {
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
};
constexpr auto kCompact = core::record::table<CompactBody>(
    "CompactRequest", field<&CompactBody::provider_id>("provider_id"), field<&CompactBody::model_id>("model_id"));

// Empty for a missing store, an unfit id and an unknown room alike. The lock is released on
// return, so the result is a copy and a later store call must lock again.
std::optional<Group> read_room(const ApiState& st, const std::string& gid) {
  auto s = store(st);
  if (!s || !is_plain_id(gid)) return std::nullopt;
  std::lock_guard g(*s->lock());
  return s->get(gid);
}

std::string not_found_text(const std::string& gid) { return "group '" + gid + "' not found"; }

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The member's room session: the session of that id, else the one the key is bound to.
std::optional<std::string> member_session(const ApiState& st, const std::string& key) {
  // The lambda's return type is written out because it returns both the key itself and the result
  // of session_for_key.
  return st.app->sessions.with([&](stores::sessions::SessionStore& s) -> std::optional<std::string> {
    if (s.get_session(key)) return key;
    return s.session_for_key(key);
  });
}

// Turns one member's outcome into a results entry. "skipped" separates a session with nothing to
// do from a real failure: status 400 with exactly "Nothing to compact yet" gives ok false, skipped
// true. The text is compared literally, so rewording it at its source would turn skips into
// failures.
Json compact_entry(const std::string& member, const std::variant<Json, api::sessions::CompactError>& r) {
  Json e = Json::object();
  e["staff"] = member;
  if (const Json* ok = std::get_if<Json>(&r)) {
    e["ok"] = true;
    // A result that isn't an object or lacks the field still yields "summary_chars", as null, so
    // the key is present in each successful entry.
    auto it = ok->is_object() ? ok->find("summary_chars") : ok->end();
    e["summary_chars"] = (ok->is_object() && it != ok->end()) ? *it : Json(nullptr);
    return e;
  }
  const auto& err = std::get<api::sessions::CompactError>(r);
  e["ok"] = false;
  e["skipped"] = err.status == 400 && err.message() == "Nothing to compact yet";
  auto it = err.body.is_object() ? err.body.find("error") : err.body.end();
  e["error"] = (err.body.is_object() && it != err.body.end()) ? *it : Json(nullptr);
  return e;
}

// Has the same keys as a failed compact_entry, so a client reads both alike.
Json missing_session(const std::string& member) {
  Json e = Json::object();
  e["staff"] = member;
  e["ok"] = false;
  e["skipped"] = false;
  e["error"] = "Session not found";
  return e;
}

}  // namespace

Response list_group_messages(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  Json list = Json::array();
  {
    std::lock_guard g(*s->lock());
    // Tells an unknown room (404) from an existing room without messages (an empty list).
    if (!s->get(gid)) return failure(404, kNotFound);
    for (const auto& m : s->list_messages(gid)) list.push_back(m.to_json());
  }
  return answer("messages", list);
}

// Both a bad id and a refusal by post_message answer 400 here, not 404. Blank text is refused
// before the room is considered.
Response post_group_message(const ApiState& st, Request& req) {
  PostBody body;
  if (auto refused = read_body(req, kPost, body)) return *refused;
  if (core::text::is_blank(body.content)) return failure(400, "message is empty");
  const std::string gid = req.param("gid");
  if (!is_plain_id(gid)) return failure(400, not_found_text(gid));
  auto posted = ::groups::out::post_message(st, gid, "admin", "admin", body.content, Json::object());
  if (!posted) return failure(400, posted.error().message);
  return done("message", posted->to_json());
}

Response clear_group_messages(const ApiState& st, Request& req) {
  const std::string gid = req.param("gid");
  if (!read_room(st, gid)) return failure(404, kNotFound);
  auto s = store(st);
  // The lambda limits the lock to the clearing, so emit_room runs without it.
  core::Status cleared = [&] {
    std::lock_guard g(*s->lock());
    return s->clear_messages(gid);
  }();
  if (!cleared) return failure(500, cleared.error().message);
  Json props = Json::object();
  props["group_id"] = gid;
  emit_room(st, gid, "group.messages.cleared", props);
  return done();
}

Response stream_group_events(const ApiState& st, Request& req) {
  const std::string gid = req.param("gid");
  if (!read_room(st, gid)) return Response::error(404, "Group not found");
  if (!st.stream_hub) return Response::error(503, "event streams are not served here");
  // Subscribed before the response is returned, so events emitted before the stream opens are not
  // missed. The receiver is shared because the callbacks below outlive this call and std::function
  // needs captures it can copy.
  auto rx = std::make_shared<core::Receiver<events::Event>>(st.app->bus().subscribe("group:" + gid));
  auto hub = st.stream_hub;
  Response res = Response::event_stream([rx, hub](std::shared_ptr<StreamWriter> writer) {
    sse::Source source;
    // The room's stream carries its events and a keep-alive comment, no heartbeat frame.
    source.heartbeat = false;
    // Each pull gives one frame, a close, or an unchanged Pull when nothing is waiting. try_recv
    // comes first, so events still queued are delivered before a finished receiver closes the
    // stream.
    source.next = [rx] {
      sse::Pull p;
      if (auto e = rx->try_recv()) {
        p.kind = sse::Pull::Kind::Frame;
        p.frame = sse::session_frame(*e, unix_ms());
      } else if (rx->is_finished()) {
        // The bus cut off a reader that fell too far behind: the client reconnects.
        p.kind = sse::Pull::Kind::Close;
      }
      return p;
    };
    // Lets the receiver wake the hub when something changes, so `next` needn't be polled for new
    // events.
    source.on_change = [rx](std::function<void()> wake) { rx->on_change(std::move(wake)); };
    hub->add(std::move(writer), std::move(source));
  });
  return res;
}

// The holder and the members are read under one hold, so they describe the same moment. Without a
// holder, "locked" is false, "holder" is null and each "holding" is false.
Response get_group_turn(const ApiState& st, Request& req) {
  auto s = store(st);
  const std::string gid = req.param("gid");
  if (!s || !is_plain_id(gid)) return failure(404, kNotFound);
  Json out = Json::object();
  {
    std::lock_guard g(*s->lock());
    auto room = s->get(gid);
    if (!room) return failure(404, kNotFound);
    const auto holder = s->turn_holder(gid);
    Json order = Json::array();
    for (const auto& name : room->sorted_members()) {
      auto p = room->member_priorities.find(name);
      Json m = Json::object();
      m["name"] = name;
      // A member added as a plain name may have no entry in the map, which counts as priority 0.
      m["priority"] = p == room->member_priorities.end() ? 0 : p->second;
      m["holding"] = holder && *holder == name;
      order.push_back(std::move(m));
    }
    out["group_id"] = gid;
    out["locked"] = holder.has_value();
    out["holder"] = holder ? Json(*holder) : Json(nullptr);
    out["order"] = std::move(order);
  }
  return Response::json(200, out);
}

// Compacts the members' sessions one by one while holding the room's turn. One member's failure
// doesn't stop the rest, and "ok" stays true: of three members, one compacted, one with nothing to
// compact and one without a session give compacted 1 and three results.
Response compact_group(const ApiState& st, Request& req) {
  CompactBody body;
  // A request without a content type is taken as having no body, so a bare POST works with both
  // ids absent.
  if (req.header("content-type"))
    if (auto refused = read_body(req, kCompact, body)) return *refused;
  const std::string gid = req.param("gid");
  auto s = store(st);
  if (!s || !is_plain_id(gid)) return Response::error(404, not_found_text(gid));
  std::optional<Group> room;
  std::shared_ptr<::groups::types::TurnLock> turn;
  {
    // The room is copied and the turn lock fetched in one short hold. The store lock is not kept
    // through the compactions, which would block every other user of the store.
    std::lock_guard g(*s->lock());
    room = s->get(gid);
    if (!room) return Response::error(404, not_found_text(gid));
    turn = s->turn_lock(gid);
  }
  // Tries once and answers 409 instead of waiting for a running round.
  if (!turn->try_lock()) return Response::error(409, "Group is mid-round — wait for the turn to finish");
  Json results = Json::array();
  int compacted = 0;
  {
    // The turn is already locked by try_lock; adopt_lock takes it over without locking again and
    // releases it at the end of the block, also when an exception leaves the loop.
    std::unique_lock held(*turn, std::adopt_lock);
    for (const auto& member : room->sorted_members()) {
      auto sid = member_session(st, ::groups::run::member_session_key(gid, member));
      if (!sid) {
        results.push_back(missing_session(member));
        continue;
      }
      auto r = api::sessions::compact_session_core(*st.app, *sid, body.provider_id, body.model_id, false);
      // Only a successful compaction posts a note and is counted; both outcomes get an entry
      // below.
      if (const Json* ok = std::get_if<Json>(&r)) {
        Json meta = Json::object();
        meta["compaction"] = true;
        meta["staff"] = member;
        meta["auto"] = false;
        (void)::groups::out::post_system_note(*st.app, gid, ::groups::run::compaction_note(member, *ok), std::move(meta));
        ++compacted;
      }
      results.push_back(compact_entry(member, r));
    }
  }
  Json props = Json::object();
  props["group_id"] = gid;
  props["compacted"] = compacted;
  props["auto"] = false;
  // Sent after the turn is released, and also when `compacted` is 0.
  emit_room(st, gid, "group.compacted", props);
  Json out = Json::object();
  out["ok"] = true;
  out["compacted"] = compacted;
  out["results"] = std::move(results);
  return Response::json(200, out);
}

// The state is captured by copy, so the runner stays usable after the caller's `st` is gone.
// Failures come back as the error of the Result.
tools::GroupRunner group_runner(const ApiState& st) {
  return [st](const std::string& group, const std::string& text, const std::string& author,
              const Json& meta) -> core::Result<std::string> {
    if (!is_plain_id(group)) return core::fail(not_found_text(group));
    auto posted = ::groups::out::post_message(st, group, "channel", author, text, meta);
    if (!posted) return core::fail(posted.error().message);
    return std::string();
  };
}

}  // namespace api::groups
