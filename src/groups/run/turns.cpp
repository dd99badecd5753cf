/*
 * Takes a room's members through one message, one after another, working from a copy of the room
 * and message made at the start. The queued run_round holds the room's turn lock while take_turn
 * prompts each member, posts the answer and emits the events; deliver may then send the last reply
 * out. The turn lock spans the whole round, so rounds of one room do not overlap, while the store
 * lock is taken only for short reads and writes.
 */
#include "groups/run/turns.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "groups/run/compaction.hpp"
#include "groups/run/interactions.hpp"
#include "groups/run/tasks.hpp"
#include "staff/run/run.hpp"

namespace groups::run {

using core::json::Json;

namespace {

constexpr std::string_view kAutoOutput =
    " AUTO-OUTPUT is ON for this room: when a client message arrives, the room's FINAL reply is delivered to the "
    "client automatically at the end of the round — no human confirmation is needed and no member may send the "
    "answer itself (calling channel(operation='send'/'call') for the final answer would send it twice). Do NOT ask "
    "the boss for approval to send; just write the final, polished, client-ready answer as your reply.";

// Shared notes are read by every member, shown in the transcript and reached by the office
// tools in plain text, so the prompt does not ask for secrets to be kept there.
constexpr std::string_view kRoomTools =
    " This room keeps shared group notes — use group_notes(operation='list'/'get') to read them and "
    "group_notes(operation='write'/'update'/'delete'/'pin') to maintain them. The notes are the group's shared "
    "memory: store important info (decisions, facts) there so the whole group can use it. The room also keeps a "
    "task board and a calendar: use group_tasks(operation='list'/'create'/'update'/'done') to track work items, and "
    "group_events(operation='list'/'add') to keep the timetable. Use office(operation='today') for a cross-room view "
    "of today's events and tasks, and office(operation='archive') to file documents into the workspace archive.]";

// What a round keeps of the room and the message when it is started.
struct Snapshot {
  api::ApiState st;
  std::string room_id;
  std::vector<std::string> order;
  std::map<std::string, int32_t> priorities;
  std::string title;
  std::string workspace;
  bool auto_output = false;
  std::string message_id;
  std::string role;
  std::string author;
  std::string content;

  int32_t priority_of(const std::string& member) const {
    auto it = priorities.find(member);
    return it == priorities.end() ? 0 : it->second;
  }
};

void emit_both(app_state::AppState& app, const std::string& room_id, const char* type, const Json& local,
               const Json& global) {
  app.bus().emit("group:" + room_id, type, local);
  app.bus().emit_global(type, global);
}

Json turn_meta(const Snapshot& s, int32_t priority, bool run_error) {
  Json meta = Json::object();
  meta["turn"] = true;
  meta["in_reply_to"] = s.message_id;
  meta["priority"] = priority;
  if (run_error) meta["run_error"] = true;
  return meta;
}

// Names the member as the room's turn holder until released (or until the turn ends in an
// exception), so the turn state never names a member whose turn is over.
class Holder {
 public:
  // Keeps a reference to the room id, so the string must outlive the holder; take_turn passes the
  // snapshot's.
  Holder(types::GroupStore& store, const std::string& room_id, const std::string& member)
      : store_(store), room_id_(room_id) {
    std::lock_guard g(*store_.lock());
    store_.set_turn_holder(room_id_, member);
  }
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  void release() {
    // Makes the destructor do nothing after take_turn's own release.
    if (released_) return;
    released_ = true;
    std::lock_guard g(*store_.lock());
    store_.clear_turn_holder(room_id_);
  }

 private:
  types::GroupStore& store_;
  const std::string& room_id_;
  bool released_ = false;
};

// One member's turn; the trimmed answer when one was given.
std::optional<std::string> take_turn(const Snapshot& s, types::GroupStore& store, const std::string& name,
                                     const staff::Staff& member) {
  app_state::AppState& app = *s.st.app;
  Holder holder(store, s.room_id, name);
  const int32_t priority = s.priority_of(name);
  // Runs with the member already named as holder and before the session is used, so the turn
  // starts on the session as this call leaves it.
  compact_member_if_full(s.st, s.room_id, name, member);

  Json started = Json::object();
  started["group_id"] = s.room_id;
  started["staff"] = name;
  started["priority"] = priority;
  // Copied before in_reply_to is added, so the global event goes without it.
  Json started_global = started;
  started["in_reply_to"] = s.message_id;
  emit_both(app, s.room_id, "group.turn.started", started, started_global);

  auto answer = staff::run::run_turn_sync(s.st, member, s.workspace, member_session_key(s.room_id, name),
                                          member_prompt(s.title, s.room_id, priority, s.auto_output, s.content),
                                          std::nullopt);
  // Let go before the post, so whoever reacts to the answer no longer finds this member holding
  // the turn.
  holder.release();

  bool posted = false;
  std::optional<std::string> reply;
  // A failed run's error text is posted like an answer, marked run_error, but is not returned, so
  // it cannot become the reply sent to the client. Text that trims to nothing gives no post.
  const std::string text(core::text::trim(answer ? *answer : answer.error().message));
  if (!text.empty()) {
    // A refused post (the room deleted or switched off meanwhile) changes nothing here.
    (void)out::post_message(s.st, s.room_id, "staff", name, text, turn_meta(s, priority, !answer));
    posted = true;
    if (answer) reply = text;
  }

  Json completed = Json::object();
  completed["group_id"] = s.room_id;
  completed["staff"] = name;
  Json completed_global = completed;
  completed["priority"] = priority;
  completed["posted"] = posted;
  emit_both(app, s.room_id, "group.turn.completed", completed, completed_global);
  return reply;
}

// The final answer handed to the room's first enabled channel interaction, quietly.
void deliver(const Snapshot& s, types::GroupStore& store, const std::string& answer) {
  std::optional<std::string> interaction;
  {
    // The lock covers only the lookup; the id is copied out and the interaction runs without it.
    std::lock_guard g(*store.lock());
    auto room = store.get(s.room_id);
    if (!room) return;
    for (const auto& i : room->interactions)
      if (i.enabled && i.kind == "channel") {
        interaction = i.id;
        break;
      }
  }
  if (!interaction) return;
  Json args = Json::object();
  args["answer"] = answer;
  (void)run_interaction(s.st, s.room_id, *interaction, args, true);
}

void run_round(const Snapshot& s) {
  app_state::AppState& app = *s.st.app;
  auto store = out::store_of(app);
  if (!store) return;
  std::shared_ptr<types::TurnLock> lock;
  {
    std::lock_guard g(*store->lock());
    // The store lock is let go before the turn lock is waited for. Turns take the store lock while
    // the turn lock is held, so nesting them the other way round could deadlock. The shared
    // pointer keeps the turn lock alive for the round.
    lock = store->turn_lock(s.room_id);
  }
  {
    std::unique_lock held(*lock);
    std::optional<std::string> final_reply;
    for (const auto& name : s.order) {
      // The role is compared too, so a client who shares a member's name does not silence that
      // member.
      if (s.role == "staff" && s.author == name) continue;
      // Looked up when the turn comes, so a member disabled or removed during the round is
      // skipped.
      auto member = staff::run::with_store(app, [&](staff::StaffStore& ss) { return ss.get(name); });
      if (!member || !*member || !(*member)->enabled) continue;
      // The last real answer wins: if two members answer "Plan" and "Draft" and a third one's run
      // fails, final_reply stays "Draft".
      if (auto reply = take_turn(s, *store, name, **member)) final_reply = std::move(reply);
    }
    if (s.auto_output && s.role == "channel" && final_reply) deliver(s, *store, *final_reply);
  }
  // Queued after the turn lock's scope ends, so the room's next round need not wait for it, but
  // before this task ends, so wait_idle sees no gap between the two.
  spawn_task([order = s.order, id = s.room_id, st = s.st]() mutable {
    maybe_compact_member_sessions(std::move(order), std::move(id), std::move(st));
  });
}

}  // namespace

std::string member_prompt(const std::string& room_title, const std::string& room_id, int32_t priority,
                          bool auto_output, const std::string& content) {
  std::string p = "[You are a member of the group \"" + room_title + "\" (group id: " + room_id +
                  "). Your turn priority is " + std::to_string(priority) +
                  " (lower runs earlier; logger is 100 last). Wait for your turn — the group lock ensures turn-based "
                  "chat.";
  if (auto_output) p += kAutoOutput;
  // The tools text must come last: it ends with the bracket that closes the one opened before "You
  // are", leaving the message content outside the preamble.
  p += kRoomTools;
  p += "\n";
  p += content;
  return p;
}

void spawn_member_turns(const api::ApiState& st, const types::Group& group, const types::GroupMessage& message) {
  // Filled by position, so the order must match Snapshot's fields; title and workspace are both
  // strings, and swapping them would still compile. Later changes to the room's member list or
  // title do not reach this round.
  Snapshot s{st,           group.id,        group.sorted_members(), group.member_priorities, group.title,
             group.workspace, group.auto_output, message.id,          message.role,            message.author,
             message.content};
  spawn_task([s = std::move(s)] { run_round(s); });
}

}  // namespace groups::run
