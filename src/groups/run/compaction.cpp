/*
 * Measures a member's room session, compares it with the threshold of the member's model and, once
 * that is reached, compacts it and tells the room. The check before a turn and the sweep after a
 * round share the measuring and announcing helpers but differ in locking: the first relies on its
 * caller's turn lock, the second takes that lock for each member. Nothing is remembered between
 * calls.
 */
#include "groups/run/compaction.hpp"

#include <cstdio>
#include <mutex>

#include "api/sessions/compaction.hpp"
#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "llm/modelinfo.hpp"
#include "staff/run/run.hpp"

namespace groups::run {

using core::json::Json;

// Content "hello" with one part that dumps as {"a":1} counts 5 + 7 = 12.
uint64_t session_transcript_chars(const std::vector<models::Message>& messages) {
  uint64_t n = 0;
  for (const auto& m : messages) {
    n += core::text::char_count(m.content);
    for (const auto& part : m.parts) n += core::text::char_count(core::json::dump_compact(part));
  }
  return n;
}

uint64_t compaction_threshold(std::optional<uint64_t> context_window) {
  // A window of zero counts as unknown; otherwise the threshold would be 0 and even an empty
  // session would look full.
  if (!context_window || *context_window == 0) return kCompactionCap;
  const double chars = static_cast<double>(*context_window) * 0.7 * 4.0;
  // A window of 32000 gives 89600, while 100000 would give 280000 and is held to 160000. Comparing
  // as doubles first keeps a huge window from reaching an integer conversion it does not fit.
  if (chars >= static_cast<double>(kCompactionCap)) return kCompactionCap;
  return static_cast<uint64_t>(chars);
}

uint64_t member_threshold(app_state::AppState& app, const std::optional<staff::Staff>& member) {
  const std::string model = member ? staff::run::resolve_model(app, *member).model_id : std::string();
  if (model.empty()) return kCompactionCap;
  return compaction_threshold(modelinfo::lookup(model).context_limit);
}

std::string compaction_note(const std::string& member, const Json& result) {
  uint64_t summarised = 0;
  // The sign is checked before the unsigned read, since a negative number would turn into a huge
  // count.
  if (result.is_object())
    if (auto it = result.find("summary_chars"); it != result.end() && it->is_number_integer() &&
                                                         (it->is_number_unsigned() || it->get<int64_t>() >= 0))
      summarised = it->get<uint64_t>();
  return "🗜️ Context compacted for " + member + " (" + std::to_string(summarised) + " chars summarized)";
}

std::string member_session_key(const std::string& room_id, const std::string& member) {
  return "group:" + room_id + ":" + member;
}

namespace {

struct Measured {
  std::string session_id;
  bool working = false;
  uint64_t chars = 0;
};

// Gives nothing when the key has no session or the session's record is gone. The figures are
// copied out, so they describe the session at this moment and stay usable after the session store
// is released.
std::optional<Measured> measure(app_state::AppState& app, const std::string& key) {
  return app.sessions.with([&](stores::sessions::SessionStore& s) -> std::optional<Measured> {
    auto sid = s.session_for_key(key);
    if (!sid) return std::nullopt;
    auto session = s.get_session(*sid);
    if (!session) return std::nullopt;
    return Measured{*sid, session->state == "working", session_transcript_chars(s.get_messages(*sid))};
  });
}

// Compacts the session; on success posts the room's note and announces "group.compacted",
// on failure writes `failure_prefix`, the key and the error body to standard error.
void compact_and_announce(const api::ApiState& st, const std::string& room_id, const std::string& member,
                          const Measured& m, const char* failure_prefix) {
  app_state::AppState& app = *st.app;
  auto r = api::sessions::compact_session_core(app, m.session_id, std::nullopt, std::nullopt, true);
  if (auto* err = std::get_if<api::sessions::CompactError>(&r)) {
    std::fprintf(stderr, "%s%s: %d %s\n", failure_prefix, member_session_key(room_id, member).c_str(), err->status,
                 core::json::dump_compact(err->body).c_str());
    return;
  }
  // The metadata must be an object, because that is what makes the system note silent.
  Json meta = Json::object();
  meta["compaction"] = true;
  meta["staff"] = member;
  (void)out::post_system_note(app, room_id, compaction_note(member, std::get<Json>(r)), std::move(meta));
  Json props = Json::object();
  props["group_id"] = room_id;
  props["staff"] = member;
  props["auto"] = true;
  app.bus().emit("group:" + room_id, "group.compacted", props);
  app.bus().emit_global("group.compacted", props);
}

}  // namespace

// Takes no turn lock itself, as the round that calls it already holds the room's.
void compact_member_if_full(const api::ApiState& st, const std::string& room_id, const std::string& member,
                            const staff::Staff& record) {
  auto m = measure(*st.app, member_session_key(room_id, member));
  if (!m || m->working) return;  // a busy session is left to the sweep
  // Reaching the threshold exactly is enough: at the cap, 159999 characters are left alone and
  // 160000 are compacted.
  if (m->chars < member_threshold(*st.app, record)) return;
  compact_and_announce(st, room_id, member, *m, "[groups] auto-compact skipped for ");
}

void maybe_compact_member_sessions(std::vector<std::string> members, std::string room_id, api::ApiState st) {
  app_state::AppState& app = *st.app;
  for (const auto& member : members) {
    auto m = measure(app, member_session_key(room_id, member));
    if (!m) continue;
    // When the staff store cannot be read or does not know the member, the threshold falls back to
    // the cap.
    auto record = staff::run::with_store(app, [&](staff::StaffStore& s) { return s.get(member); });
    if (m->chars < member_threshold(app, record ? *record : std::nullopt)) continue;
    auto store = out::store_of(app);
    if (!store) return;
    std::shared_ptr<types::TurnLock> lock;
    {
      // The store's mutex is held just long enough to fetch the turn lock. Waiting for a running
      // round while holding it would block other users of the store.
      std::lock_guard g(*store->lock());
      lock = store->turn_lock(room_id);
    }
    // The sweep does not look at the working flag but waits here for its turn. The lock is
    // released after each member, so other work in the room can come in between.
    std::unique_lock held(*lock);
    compact_and_announce(st, room_id, member, *m, "[groups] compaction failed for ");
  }
}

}  // namespace groups::run
