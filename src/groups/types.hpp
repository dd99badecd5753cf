// Team rooms: the room record with its triggers and interactions, one transcript line, and
// the store of rooms over config/groups (room files, transcripts, and the in-memory chain
// counters, turn locks and turn holders). The store is also what the room tools reach
// through tools::GroupStore and tools::GroupOffice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/group_store.hpp"

namespace events { class EventBus; }

namespace groups::types {

using core::json::Json;

// A trigger of a room (what fires it) and an interaction (what the room can do on request)
// have one shape; `config` is kept whole.
struct GroupAction {
  std::string id;    // required
  std::string kind;  // required
  std::string label;
  Json config;  // null when absent
  bool enabled = true;

  static core::Result<GroupAction> from_json(const Json& v);  // object or positional array
  Json to_json() const;
  bool operator==(const GroupAction&) const = default;
};
using GroupTrigger = GroupAction;
using GroupInteraction = GroupAction;

// The schedule state of one time trigger (kept in schedule.json by the group engine).
struct ScheduledTrigger {
  std::optional<std::string> last_fired;
  std::optional<std::string> next_run;

  static core::Result<ScheduledTrigger> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const ScheduledTrigger&) const = default;
};

struct Group {
  std::string id;     // required
  std::string title;  // required
  std::string company_id = "default";
  std::string proposition;
  std::string workspace;
  std::vector<std::string> members;
  std::map<std::string, int32_t> member_priorities;  // lower runs earlier; absent counts 0
  std::vector<GroupTrigger> triggers;
  std::vector<GroupInteraction> interactions;
  bool auto_output = false;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;

  static core::Result<Group> from_json(const Json& v);  // object or positional array
  static core::Result<Group> from_text(std::string_view text);
  Json to_json() const;

  // Members by priority ascending, equal priorities in stored order.
  std::vector<std::string> sorted_members() const;
  bool operator==(const Group&) const = default;
};

// One line of a room's transcript.
struct GroupMessage {
  std::string id;
  std::string group_id;
  std::string role;
  std::string author;
  std::string content;
  std::string created_at;
  Json meta;  // null when absent

  static core::Result<GroupMessage> from_json(const Json& v);  // object or array of 6 or 7
  Json to_json() const;
  bool operator==(const GroupMessage&) const = default;
};

// One recorded change of a note: a line of the room's revision log.
struct NoteRevision {
  std::string id;       // required
  std::string note_id;  // required
  std::string group_id; // required
  std::string change;   // required: "created", "updated", "deleted", "pinned", "unpinned"
  std::string title;
  std::string content;
  bool pinned = false;
  std::string changed_at;
  std::string changed_by;

  static core::Result<NoteRevision> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const NoteRevision&) const = default;
};

using tools::GroupNote;
using tools::OfficeEvent;
using tools::OfficeTask;

// The record forms of the notes, tasks and events files (the records are the room tools' own).
Json note_to_json(const GroupNote& n);
core::Result<GroupNote> note_from_json(const Json& v);
Json task_to_json(const OfficeTask& t);
core::Result<OfficeTask> task_from_json(const Json& v);
Json event_to_json(const OfficeEvent& e);
core::Result<OfficeEvent> event_from_json(const Json& v);

// A room id names files only when it is a plain name: not empty, not "." or "..", no "/" or "\".
bool is_plain_id(std::string_view id);

// A message whose meta is an object with "silent" set to the boolean true.
bool is_silent(const Json& meta);

// The id that names the trigger schedule's own file in the room folder, so no room may take it.
inline constexpr std::string_view kScheduleId = "schedule";

// A room's turn lock: one holder at a time, waiters served in the order they asked. A round
// of member turns holds it from its first member to its end; the compaction endpoint only
// tries it.
class TurnLock {
 public:
  void lock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();
  // Whether a holder has it now (waiters count only once they hold it).
  bool held() const;
  // How many times it was asked for since it was made (held, waited for or done with).
  uint64_t requests() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the ticket the next caller draws
  uint64_t serving_ = 0;  // the ticket that holds the lock (== next_ when free)
};

class GroupStore : public tools::GroupStore, public tools::GroupOffice {
 public:
  // Over the data directory; `bus` announces system notes, `lock` is the one store mutex
  // that every caller holds around a store call (the office operations take it themselves).
  GroupStore(std::filesystem::path data_dir, events::EventBus* bus = nullptr,
             std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>());

  const std::shared_ptr<std::mutex>& lock() const { return lock_; }
  std::filesystem::path dir() const { return data_dir_ / "config" / "groups"; }
  std::filesystem::path group_path(const std::string& id) const;
  std::filesystem::path messages_path(const std::string& id) const;

  std::optional<Group> get(const std::string& id) const;
  // Refuses the reserved id "schedule" (writing nothing).
  core::Status save(const Group& g) const;
  void remove(const std::string& id) const;  // the store's delete: the room's files
  // Rooms of the company (an empty company counting as "default"), or all, by created_at.
  std::vector<Group> list_for(const std::optional<std::string>& company) const;
  std::string group_title(const std::string& id) const;
  // While one is alive, each room's title, task board and calendar are read from their files
  // once (a view over every room reads each of them several times); the caller holds the
  // store lock for its whole life, and a save through the store forgets what it replaces.
  class ReadMemo {
   public:
    explicit ReadMemo(const GroupStore& store);
    ~ReadMemo();
    ReadMemo(const ReadMemo&) = delete;
    ReadMemo& operator=(const ReadMemo&) = delete;

   private:
    const GroupStore& store_;
  };

  core::Status add_message(const GroupMessage& m) const;
  std::vector<GroupMessage> list_messages(const std::string& id) const;
  core::Status clear_messages(const std::string& id);

  // The room's turn lock; every call for one id gives the same lock.
  std::shared_ptr<TurnLock> turn_lock(const std::string& id);

  // The chain rule of a new post: whether the members take their turns. Outside roles
  // ("trigger", "channel", "system", "admin") reset the count unless silent; "staff" counts
  // on and calls the members only while the count stays below 3; other roles do nothing.
  bool count_post_for_turns(const std::string& id, const std::string& role, bool silent);
  uint32_t chain_count(const std::string& id) const;

  void set_turn_holder(const std::string& id, const std::string& member);
  void clear_turn_holder(const std::string& id);
  std::optional<std::string> turn_holder(const std::string& id) const;

  // A system note: silent when its meta is an object, appended and announced. Takes the
  // store lock itself for the append; announces nothing when the append failed.
  core::Result<GroupMessage> append_system_note(const std::string& id, const std::string& content, Json meta);

  // ---- notes with their revision log
  std::filesystem::path notes_path(const std::string& gid) const { return dir() / (gid + ".notes.json"); }
  std::filesystem::path note_revisions_path(const std::string& gid) const {
    return dir() / (gid + ".notes.revisions.jsonl");
  }
  std::map<std::string, GroupNote> load_notes(const std::string& gid) const;
  void save_notes(const std::string& gid, const std::map<std::string, GroupNote>& notes) const;
  // Not deleted; pinned first, then the most recently changed.
  std::vector<GroupNote> list_notes(const std::string& gid) const;
  void append_note_revision(const NoteRevision& r) const;
  std::vector<NoteRevision> note_history(const std::string& gid, const std::string& note_id) const;

  // ---- the office board
  std::filesystem::path tasks_path(const std::string& gid) const { return dir() / (gid + ".tasks.json"); }
  std::filesystem::path events_path(const std::string& gid) const { return dir() / (gid + ".events.json"); }
  std::map<std::string, OfficeTask> load_tasks(const std::string& gid) const;
  void save_tasks(const std::string& gid, const std::map<std::string, OfficeTask>& tasks) const;
  core::Status delete_task(const std::string& gid, const std::string& task_id);
  // Every room's tasks, newest change first.
  std::vector<OfficeTask> all_tasks();
  std::map<std::string, OfficeEvent> load_events(const std::string& gid) const;
  void save_events(const std::string& gid, const std::map<std::string, OfficeEvent>& events) const;
  std::optional<OfficeEvent> get_event(const std::string& gid, const std::string& event_id);
  core::Status delete_event(const std::string& gid, const std::string& event_id);
  // Every room's upcoming events, by start text.
  std::vector<OfficeEvent> all_events();

  // The clock of the board's "now" (overdue, the last hour, today, the digest); the system
  // clock unless set.
  void set_clock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  std::chrono::system_clock::time_point now() const { return now_(); }
  // The folder of a workspace by id, read under the workspace store's own lock; without it
  // the archive finds no workspace.
  using WorkspaceFolder = std::function<std::optional<std::string>(const std::string& workspace_id)>;
  void set_workspace_folder(WorkspaceFolder lookup) { workspace_folder_ = std::move(lookup); }
  // The digest while the caller holds the store lock.
  std::string compose_digest_held(const std::string& label);

  // ---- the room tools' interfaces
  std::string notes_tool_list(const std::string& group) override;
  std::string notes_tool_get(const std::string& group, const std::string& note_id) override;
  std::optional<tools::GroupNote> get_note(const std::string& group, const std::string& note_id) override;
  core::Result<tools::GroupNote> save_note(const std::string& group, const std::string& note_id,
                                           const std::string& title, const std::string& content,
                                           const std::string& author, const std::string& change) override;
  core::Result<void> delete_note(const std::string& group, const std::string& note_id,
                                 const std::string& author) override;
  core::Result<tools::GroupNote> set_note_pinned(const std::string& group, const std::string& note_id, bool pinned,
                                                 const std::string& author) override;
  std::vector<tools::OfficeTask> list_tasks(const std::string& group) override;
  std::optional<tools::OfficeTask> get_task(const std::string& group, const std::string& task_id) override;
  core::Result<tools::OfficeTask> save_task(const std::string& group, tools::OfficeTask task) override;
  std::vector<tools::OfficeEvent> list_events(const std::string& group,
                                              const std::optional<std::string>& day) override;
  core::Result<tools::OfficeEvent> save_event(const std::string& group, tools::OfficeEvent event) override;
  std::string compose_digest(const std::string& label) override;
  std::optional<std::filesystem::path> archive_source(const std::string& workspace, const std::string& path,
                                                      const std::optional<std::string>& group) override;
  core::Result<std::string> archive_file(const std::string& workspace, const std::string& path,
                                         const std::string& category, const std::optional<std::string>& group,
                                         const std::string& author) override;
  core::Result<void> post_system_note(const std::string& group, const std::string& text,
                                      const nlohmann::ordered_json& meta) override;

 private:
  std::filesystem::path data_dir_;
  events::EventBus* bus_;
  std::shared_ptr<std::mutex> lock_;
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
  WorkspaceFolder workspace_folder_;
  struct Memo {
    std::map<std::string, std::string> titles;
    std::map<std::string, std::map<std::string, OfficeTask>> tasks;
    std::map<std::string, std::map<std::string, OfficeEvent>> events;
    std::optional<std::vector<OfficeTask>> all_tasks;  // forgotten with any board change
  };
  mutable std::mutex memo_mu_;
  mutable std::optional<Memo> memo_;  // set while a ReadMemo lives
  // The memo's copy of what `read` gives for `gid`, read once; `read` alone without a memo.
  template <class V, class Read>
  V memo_read(std::map<std::string, V> Memo::*slot, const std::string& gid, Read read) const;
  template <class V>
  void memo_forget(std::map<std::string, V> Memo::*slot, const std::string& gid) const;
  mutable std::mutex counters_mu_;
  std::map<std::string, uint32_t> chain_counters_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<TurnLock>> turn_locks_;
  mutable std::mutex holders_mu_;
  std::map<std::string, std::string> turn_holders_;
};

template <class V, class Read>
V GroupStore::memo_read(std::map<std::string, V> Memo::*slot, const std::string& gid, Read read) const {
  {
    std::lock_guard m(memo_mu_);
    if (memo_)
      if (auto it = ((*memo_).*slot).find(gid); it != ((*memo_).*slot).end()) return it->second;
  }
  V value = read();
  std::lock_guard m(memo_mu_);
  if (memo_) ((*memo_).*slot).insert_or_assign(gid, value);
  return value;
}

template <class V>
void GroupStore::memo_forget(std::map<std::string, V> Memo::*slot, const std::string& gid) const {
  std::lock_guard m(memo_mu_);
  if (!memo_) return;
  ((*memo_).*slot).erase(gid);
  memo_->all_tasks.reset();
}

}  // namespace groups::types

namespace groups {
using types::GroupStore;
}  // namespace groups
