// The room tools: notes board, task board, calendar and office. Every operation is one job on
// the blocking pool that holds the room store's lock for all of its store calls (the archive
// takes the locks it needs itself); the system note that announces a new task, a finished
// task or a booked event is posted after the job, outside the lock, and its outcome does not
// change the answer.
#include "tools/group_tools.hpp"

#include <cstdio>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

using Clock = std::chrono::system_clock;

// Turns an operation name and JSON arguments into answer text for the room tools. Each tool reads
// its arguments into local values, which the job captures by copy because it runs on the blocking
// pool. store_job adds the store check and the lock, then run_room_job runs the job and posts its
// note. Refusals by the store are ordinary answer text; a job that ends without a value goes
// through a failure template, where this helper replaces the first {} with the reason.
std::string fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// store_job and office both put this text into the failure template of the operation at hand.
const std::string kNoStore = "the group store is not available in this process";

// Argument readers: the dispatch wrote each present key in its kind's form.
std::string text(const Json& args, const char* key) {
  // A missing key and a value that is not a string both read as empty text, so callers treat empty
  // as "not given".
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<bool> flag(const Json& args, const char* key) {
  // Unlike text(), this keeps "not given" apart from false, so each caller can choose its own
  // default.
  auto it = args.find(key);
  if (it != args.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

std::string or_unassigned(const std::string& assignee) { return assignee.empty() ? "unassigned" : assignee; }

// The system note a job hands back for posting into its room.
struct RoomNote {
  std::string group;
  std::string text;
  Json meta;
};
// The answer text and an optional announcement. Returning only a text leaves the note unset, and
// nothing is posted.
struct JobOut {
  std::string text;
  std::optional<RoomNote> note;
};

// Builds the data attached to a system note, such as task_id with the id, office "task" and change
// "created". The id key varies because tasks and events use different ones.
Json note_meta(const char* id_key, const std::string& id, const char* office, const char* change) {
  Json meta = Json::object();
  meta[id_key] = id;
  meta["office"] = office;
  meta["change"] = change;
  return meta;
}

}  // namespace

// The current time is passed in, so all lines of one listing are judged against the same moment.
std::string task_line(const OfficeTask& t, Clock::time_point now) {
  std::string line = "[" + t.id + "] " + t.title;
  if (!t.details.empty()) line += " — " + t.details;
  line += " → " + or_unassigned(t.assignee);
  if (!t.due.empty()) {
    auto due = parse_when(t.due);
    // Overdue needs an open task and a due time that can be read and has passed. A finished task,
    // or a due text that parse_when cannot read, shows the plain "(due …)" form.
    if (t.status == "open" && due && *due < now) line += " ⚠️OVERDUE " + t.due;
    else line += " (due " + t.due + ")";
  }
  if (t.priority == "urgent") line += " 🔴urgent";
  if (t.status != "open") line += " [" + t.status + "]";
  return line;
}

// Empty optional parts are left out along with their punctuation. The end time is not shown.
std::string event_line(const OfficeEvent& e) {
  std::string line = "[" + e.id + "] " + e.start + " → " + e.title;
  if (!e.notes.empty()) line += " (" + e.notes + ")";
  if (!e.participants.empty()) {
    line += " — ";
    for (size_t i = 0; i < e.participants.size(); ++i) line += (i ? ", " : "") + e.participants[i];
  }
  if (!e.location.empty()) line += " @ " + e.location;
  return line;
}

std::vector<std::string> split_participants(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma, the npos length takes the rest of the text, so the last piece needs no
    // special case. "a, ,b" gives "a" and "b": the blank middle piece is dropped.
    std::string_view piece = core::text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// Runs `job` on the blocking pool; a job that ends without a value answers `fail` with the
// failure's description. The job's room note is posted afterwards unless the run was stopped
// in the meantime.
std::string run_room_job(const Tools& t, const std::string& fail, std::function<JobOut()> job) {
  // The job fills this slot on the pool and the caller reads it after the run. Shared ownership
  // keeps it valid for whichever side finishes last.
  auto note = std::make_shared<std::optional<RoomNote>>();
  auto r = core::blocking::run([job = std::move(job), note] {
    JobOut out = job();
    *note = std::move(out.note);
    return std::move(out.text);
  });
  // A failed job returns here, so its note is never posted.
  if (!r) return fill(fail, r.error().message);
  // Read after the job, so a stop that arrives late suppresses the announcement but does not undo
  // what was stored.
  bool stopped = t.interrupt && t.interrupt->load();
  // Posting waits until the job has released the store lock: the office takes its own locks, and a
  // std::mutex cannot be taken twice by one thread.
  if (*note && !stopped && t.groups && t.groups->office)
    (void)t.groups->office->post_system_note((*note)->group, (*note)->text, (*note)->meta);
  return std::move(*r);
}

// A job that holds the store lock for its store calls.
std::string store_job(const Tools& t, const std::string& fail, std::function<JobOut(GroupStore&)> job) {
  // The copied pointer keeps the store and its mutex alive for as long as the job needs them.
  std::shared_ptr<const Groups> groups = t.groups;
  if (!groups || !groups->store || !groups->lock) return fill(fail, kNoStore);
  return run_room_job(t, fail, [groups, job = std::move(job)] {
    // Held until the job returns, so a job that reads an entry and saves it back does so as one
    // step, with no other lock holder in between.
    std::lock_guard held(*groups->lock);
    return job(*groups->store);
  });
}

}  // namespace

std::string Tools::group_notes(const std::string& op, const Json& args, const std::string& agent) const {
  const std::string group = text(args, "group_id"), note_id = text(args, "note_id");
  const std::string title = text(args, "title"), content = text(args, "content");
  // The pin operation without a flag pins the note; only an explicit false unpins it.
  const bool pinned = flag(args, "pinned").value_or(true);
  return store_job(*this, "Group notes error: {}", [=](GroupStore& store) -> JobOut {
    if (op == "list") return {store.notes_tool_list(group)};
    if (op == "get") return {store.notes_tool_get(group, note_id)};
    if (op == "write") {
      // Without an id a new note is created; with one, the note under that id is written. The
      // answer names the saved id, which is how the caller learns a new one.
      auto saved = store.save_note(group, note_id.empty() ? stores::new_id() : note_id, title, content, agent, "updated");
      if (!saved) return {"Error saving note: " + saved.error().message};
      return {"Note '" + saved->id + "' saved to the group notes."};
    }
    if (op == "update") {
      // get_note also returns deleted notes and save_note clears the deleted mark, so updating a
      // deleted note brings it back.
      auto stored = store.get_note(group, note_id);
      if (!stored) return {"Note '" + note_id + "' not found in this group."};
      // An empty title or content keeps the stored one, so an update cannot blank either of them.
      auto saved = store.save_note(group, note_id, title.empty() ? stored->title : title,
                                   content.empty() ? stored->content : content, agent, "updated");
      if (!saved) return {"Error updating note: " + saved.error().message};
      return {"Note '" + note_id + "' updated."};
    }
    if (op == "delete") {
      auto done = store.delete_note(group, note_id, agent);
      if (!done) return {"Error deleting note: " + done.error().message};
      return {"Note '" + note_id + "' deleted from the group notes."};
    }
    if (op == "pin") {
      auto done = store.set_note_pinned(group, note_id, pinned, agent);
      if (!done) return {"Error pinning note: " + done.error().message};
      return {"Note '" + note_id + "' " + (pinned ? "pinned" : "unpinned") + "."};
    }
    // Thrown inside the job, this reaches the caller through the failure template as "Group notes
    // error: unknown operation …".
    throw std::invalid_argument("unknown operation " + op);
  });
}

std::string Tools::group_tasks(const std::string& op, const Json& args, const std::string& agent) const {
  const std::string group = text(args, "group_id"), task_id = text(args, "task_id");
  // For "done" the template is the bare reason, matching the save failure below, which also
  // returns the store's text without a prefix.
  const std::string fail = op == "create" ? "Error creating task: {}" : op == "done" ? "{}" : "Group tasks error: {}";
  if (op == "list") {
    const bool include_done = flag(args, "include_done").value_or(false);
    // The clock is read once, before the job is queued, and falls back to the system clock when
    // the handle supplies none.
    const Clock::time_point now = groups && groups->utc_now ? groups->utc_now() : Clock::now();
    return store_job(*this, fail, [=](GroupStore& store) -> JobOut {
      std::string out;
      for (const auto& task : store.list_tasks(group)) {
        // Any status other than "open" counts as finished for this filter, not just "done".
        if (!include_done && task.status != "open") continue;
        if (!out.empty()) out += '\n';
        out += task_line(task, now);
      }
      return {out.empty() ? "The board is clear — no tasks." : out};
    });
  }
  if (op == "create") {
    OfficeTask task;
    task.id = stores::new_id();
    task.group_id = group;
    task.title = text(args, "title");
    task.details = text(args, "details");
    task.assignee = text(args, "assignee");
    task.due = text(args, "due");
    std::string priority = text(args, "priority");
    // Assigning the empty text would overwrite the default, so "normal" is put back explicitly.
    task.priority = priority.empty() ? "normal" : priority;
    task.status = "open";
    task.requester = task.created_by = task.updated_by = agent;
    task.created_at = task.updated_at = stores::now_iso();
    return store_job(*this, fail, [=](GroupStore& store) -> JobOut {
      auto saved = store.save_task(group, task);
      if (!saved) return {"Error creating task: " + saved.error().message};
      // The note and the answer use the saved task, because the store may have changed it, for
      // example by trimming the title.
      std::string note = "📋 Task added: \"" + saved->title + "\" → " + or_unassigned(saved->assignee);
      if (!saved->due.empty()) note += " (due " + saved->due + ")";
      return {"Task '" + saved->title + "' created on the board.",
              RoomNote{group, std::move(note), note_meta("task_id", saved->id, "task", "created")}};
    });
  }
  if (op == "update") {
    Json given = args;
    return store_job(*this, fail, [=](GroupStore& store) -> JobOut {
      auto task = store.get_task(group, task_id);
      if (!task) return {"Task '" + task_id + "' not found on this board."};
      // Each pair ties an argument name to the task field it sets. Empty or missing text leaves
      // the stored value, so a field can be replaced but not cleared.
      for (auto [key, field] : {std::pair{"title", &OfficeTask::title}, std::pair{"assignee", &OfficeTask::assignee},
                                std::pair{"due", &OfficeTask::due}, std::pair{"priority", &OfficeTask::priority},
                                std::pair{"status", &OfficeTask::status}, std::pair{"result", &OfficeTask::result}}) {
        std::string v = text(given, key);
        if (!v.empty()) (*task).*field = std::move(v);
      }
      task->updated_by = agent;
      auto saved = store.save_task(group, *task);
      if (!saved) return {"Error updating task: " + saved.error().message};
      // An update returns no room note, even when it sets the status to "done"; only create and
      // done announce themselves.
      return {"Task '" + saved->id + "' updated (status: " + saved->status + ")."};
    });
  }
  if (op == "done") {
    const std::string result = text(args, "result");
    return store_job(*this, fail, [=](GroupStore& store) -> JobOut {
      auto task = store.get_task(group, task_id);
      if (!task) return {"Task '" + task_id + "' not found on this board."};
      task->status = "done";
      // A result stored earlier survives when none is given now.
      if (!result.empty()) task->result = result;
      task->updated_by = agent;
      auto saved = store.save_task(group, *task);
      if (!saved) return {saved.error().message};
      std::string note = "✅ Task done: \"" + saved->title + "\"";
      if (!saved->result.empty()) note += " — " + saved->result;
      return {"Task '" + saved->title + "' marked done.",
              RoomNote{group, std::move(note), note_meta("task_id", saved->id, "task", "done")}};
    });
  }
  // Unknown operations are answered here without queuing a job or taking the lock.
  return fill(fail, "unknown operation " + op);
}

std::string Tools::group_events(const std::string& op, const Json& args, const std::string& agent) const {
  const std::string group = text(args, "group_id");
  if (op == "list") {
    const std::string day = text(args, "day");
    return store_job(*this, "Group events error: {}", [=](GroupStore& store) -> JobOut {
      std::string out;
      // Without a day, the store gets nullopt and picks the upcoming events instead of those of
      // one date.
      for (const auto& event : store.list_events(group, day.empty() ? std::nullopt : std::optional(day))) {
        if (!out.empty()) out += '\n';
        out += event_line(event);
      }
      return {out.empty() ? "No events on the calendar." : out};
    });
  }
  if (op == "add") {
    OfficeEvent event;
    event.id = stores::new_id();
    event.group_id = group;
    event.title = text(args, "title");
    event.start = text(args, "start");
    event.end = text(args, "end");
    event.location = text(args, "location");
    event.notes = text(args, "notes");
    // Participants arrive as one comma-separated text and are stored as a list.
    event.participants = split_participants(text(args, "participants"));
    event.created_at = event.updated_at = stores::now_iso();
    event.created_by = agent;
    return store_job(*this, "Error booking event: {}", [=](GroupStore& store) -> JobOut {
      auto saved = store.save_event(group, event);
      if (!saved) return {"Error booking event: " + saved.error().message};
      // As with tasks, the answer and the note quote the event as saved.
      return {"Event '" + saved->title + "' booked for " + saved->start + ".",
              RoomNote{group, "📅 Event booked: \"" + saved->title + "\" → " + saved->start,
                       note_meta("event_id", saved->id, "event", "created")}};
    });
  }
  return fill("Group events error: {}", "unknown operation " + op);
}

std::string Tools::office(const std::string& op, const Json& args, const std::string& agent) const {
  const std::string fail = op == "archive" ? "Archive error: {}" : "Office error: {}";
  std::shared_ptr<const Groups> rooms = groups;
  // Only the office service is required here; the store itself may be absent.
  if (!rooms || !rooms->office) return fill(fail, kNoStore);
  std::shared_ptr<GroupOffice> office = rooms->office;
  // Runs without the store lock, since the office takes its own. The label is the title that
  // entries leave unnamed in the digest.
  if (op == "today") return run_room_job(*this, fail, [office] { return JobOut{office->compose_digest("(all rooms)")}; });
  if (op != "archive") return fill(fail, "unknown operation " + op);
  const std::string workspace = text(args, "workspace"), path = text(args, "path"), category = text(args, "category");
  const std::string group_id = text(args, "group_id");
  // An empty group id means no room, which the office expects as nullopt.
  const std::optional<std::string> group = group_id.empty() ? std::nullopt : std::optional(group_id);
  // The job needs guard_gate, and a captured copy spares it from depending on this handle while it
  // runs on the pool.
  Tools self = *this;
  return run_room_job(*this, fail, [=]() -> JobOut {
    // The file leaves its folder: the guard judges that as a write of the file the archive
    // would move, before anything is touched.
    if (auto source = office->archive_source(workspace, path, group))
      if (auto refused = self.guard_gate(guard::Act::write(source->string()))) return {*refused};
    // Also reached when archive_source names no file; archive_file then supplies the refusal text
    // itself.
    auto archived = office->archive_file(workspace, path, category, group, agent);
    // The prefix repeats the failure template, so a refusal and a failed job read alike.
    if (!archived) return {"Archive error: " + archived.error().message};
    return {std::move(*archived)};
  });
}

}  // namespace tools
