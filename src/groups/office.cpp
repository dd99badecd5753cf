// The office board of the rooms (task cards and calendar events, one file of each per room),
// its time rules and views, the morning digest across all rooms and the filing of documents
// into a workspace's archive.
#include "groups/office.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "groups/files.hpp"
#include "stores/json_files.hpp"

namespace groups::types {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using core::record::field;
using core::record::Required;

namespace {

// load_map gives an empty map when the table refuses a single record, so a stricter field here can
// hide a room's whole board until its file is mended.
constexpr auto kTask = core::record::table<OfficeTask>(
    "OfficeTask", field<&OfficeTask::id>("id", Required), field<&OfficeTask::group_id>("group_id", Required),
    field<&OfficeTask::title>("title", Required), field<&OfficeTask::details>("details"),
    field<&OfficeTask::assignee>("assignee"), field<&OfficeTask::requester>("requester"),
    field<&OfficeTask::status>("status"), field<&OfficeTask::priority>("priority"), field<&OfficeTask::due>("due"),
    field<&OfficeTask::result>("result"), field<&OfficeTask::created_at>("created_at"),
    field<&OfficeTask::updated_at>("updated_at"), field<&OfficeTask::created_by>("created_by"),
    field<&OfficeTask::updated_by>("updated_by"));

constexpr auto kEvent = core::record::table<OfficeEvent>(
    "OfficeEvent", field<&OfficeEvent::id>("id", Required), field<&OfficeEvent::group_id>("group_id", Required),
    field<&OfficeEvent::title>("title", Required), field<&OfficeEvent::start>("start", Required),
    field<&OfficeEvent::end>("end"), field<&OfficeEvent::participants>("participants"),
    field<&OfficeEvent::location>("location"), field<&OfficeEvent::notes>("notes"),
    field<&OfficeEvent::created_at>("created_at"), field<&OfficeEvent::updated_at>("updated_at"),
    field<&OfficeEvent::created_by>("created_by"));

const std::string kNotPlain = "the room id is not a plain name";

// Removes one member of a room's map file: "<kind> '<id>' not found" when there is none.
template <class R, class Table>
core::Status erase_member(const fs::path& path, const Table& table, const std::string& kind, const std::string& id) {
  // Works on the file itself, not the memo, so callers forget the memo entry first. A missing id
  // returns before the file is rewritten.
  auto map = files::load_map<R>(path, table);
  if (map.erase(id) == 0) return core::fail(kind + " '" + id + "' not found");
  files::save_map(path, map, table);
  return {};
}

// Lower sorts first. Any text other than "urgent" or "normal", the empty one included, ranks last
// with 2.
int priority_rank(const std::string& p) { return p == "urgent" ? 0 : p == "normal" ? 1 : 2; }

std::tm local_tm(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one static buffer
  // between threads.
  localtime_r(&tt, &tm);
  return tm;
}

std::string format_local(Clock::time_point t, const char* format) {
  std::tm tm = local_tm(t);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string. The longest
  // format used here, date with time, needs 16 of the 64 bytes.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

Json task_to_json(const OfficeTask& t) { return kTask.write(t); }
core::Result<OfficeTask> task_from_json(const Json& v) { return kTask.read(v); }
Json event_to_json(const OfficeEvent& e) { return kEvent.write(e); }
core::Result<OfficeEvent> event_from_json(const Json& v) { return kEvent.read(v); }

// ---- tasks

std::map<std::string, OfficeTask> GroupStore::load_tasks(const std::string& gid) const {
  if (!is_plain_id(gid)) return {};
  return memo_read(&Memo::tasks, gid, [&] { return files::load_map<OfficeTask>(tasks_path(gid), kTask); });
}

void GroupStore::save_tasks(const std::string& gid, const std::map<std::string, OfficeTask>& tasks) const {
  if (!is_plain_id(gid)) return;
  // Without this, later reads could still be answered with the board as it was before the write.
  memo_forget(&Memo::tasks, gid);
  files::save_map(tasks_path(gid), tasks, kTask);
}

// Open tasks come before all others. Among the open ones the earliest due time leads, those
// without a readable due time follow, and priority breaks ties: of two due at the same moment,
// urgent (0) precedes normal (1). The rest are ordered by latest update.
std::vector<OfficeTask> GroupStore::list_tasks(const std::string& gid) {
  std::vector<OfficeTask> out;
  for (auto& [id, t] : load_tasks(gid)) out.push_back(std::move(t));
  struct Keyed {
    // Points into `out`, which must therefore neither grow nor be reordered until the tasks are
    // moved out below.
    OfficeTask* task;
    std::optional<Clock::time_point> due;
  };
  std::vector<Keyed> keyed;
  // The due time is parsed once per task instead of at each comparison. Tasks that are not open
  // get none, since their order does not use it.
  for (auto& t : out) keyed.push_back({&t, t.status == "open" ? office::parse_when(t.due) : std::nullopt});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const bool ao = a.task->status == "open", bo = b.task->status == "open";
    if (ao != bo) return ao;
    if (!ao) return a.task->updated_at > b.task->updated_at;
    if (a.due.has_value() != b.due.has_value()) return a.due.has_value();
    if (a.due && *a.due != *b.due) return *a.due < *b.due;
    return priority_rank(a.task->priority) < priority_rank(b.task->priority);
  });
  std::vector<OfficeTask> sorted;
  sorted.reserve(keyed.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.task));
  return sorted;
}

std::optional<OfficeTask> GroupStore::get_task(const std::string& gid, const std::string& task_id) {
  return files::find(load_tasks(gid), task_id);
}

// Adds or replaces a task and returns it as stored. A group_id already set in the task wins over
// `group`, which only fills an empty one.
core::Result<OfficeTask> GroupStore::save_task(const std::string& group, OfficeTask task) {
  if (task.group_id.empty()) task.group_id = group;
  const std::string title(core::text::trim(task.title));
  if (title.empty()) return core::fail("task title is required");
  if (!is_plain_id(task.group_id)) return core::fail("cannot save task: " + kNotPlain);
  const std::string now = stores::now_iso();
  auto tasks = load_tasks(task.group_id);
  // For an id already on the board, created_at and created_by are kept as passed in, not read from
  // the stored record, so an edit should start from the stored task.
  if (!tasks.contains(task.id)) {
    task.created_at = now;
    task.created_by = task.updated_by;
  }
  task.updated_at = now;
  task.title = title;
  tasks.insert_or_assign(task.id, task);
  save_tasks(task.group_id, tasks);
  return task;
}

core::Status GroupStore::delete_task(const std::string& gid, const std::string& task_id) {
  // Reports the bad id, where save_tasks would silently do nothing.
  if (!is_plain_id(gid)) return core::fail("cannot delete task: " + kNotPlain);
  // erase_member writes the file without going through save_tasks, so the memo entry has to be
  // dropped here.
  memo_forget(&Memo::tasks, gid);
  return erase_member<OfficeTask>(tasks_path(gid), kTask, "task", task_id);
}

std::vector<OfficeTask> GroupStore::all_tasks() {
  {
    // Held only for this look. It is released before the rooms are read, because list_tasks goes
    // through the memo itself.
    std::lock_guard m(memo_mu_);
    if (memo_ && memo_->all_tasks) return *memo_->all_tasks;
  }
  std::vector<OfficeTask> out;
  for (const auto& g : list_for(std::nullopt))
    for (auto& t : list_tasks(g.id)) out.push_back(std::move(t));
  // Merges the rooms by latest update. The sort is stable, so tasks with equal times keep the
  // order list_tasks gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const OfficeTask& a, const OfficeTask& b) { return a.updated_at > b.updated_at; });
  std::lock_guard m(memo_mu_);
  // The list is kept only while a memo exists; otherwise each call gathers the rooms again.
  if (memo_) memo_->all_tasks = out;
  return out;
}

// ---- events

std::map<std::string, OfficeEvent> GroupStore::load_events(const std::string& gid) const {
  if (!is_plain_id(gid)) return {};
  return memo_read(&Memo::events, gid, [&] { return files::load_map<OfficeEvent>(events_path(gid), kEvent); });
}

void GroupStore::save_events(const std::string& gid, const std::map<std::string, OfficeEvent>& events) const {
  if (!is_plain_id(gid)) return;
  memo_forget(&Memo::events, gid);
  files::save_map(events_path(gid), events, kEvent);
}

// With `day`, returns the events of that local date, past ones included. Without it, returns what
// is coming up, leaving out events that began more than an hour ago.
std::vector<OfficeEvent> GroupStore::list_events(const std::string& gid, const std::optional<std::string>& day) {
  std::vector<OfficeEvent> out;
  for (auto& [id, e] : load_events(gid)) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(),
                   [](const OfficeEvent& a, const OfficeEvent& b) { return a.start < b.start; });
  if (day) {
    std::erase_if(out, [&](const OfficeEvent& e) { return office::local_date_of(e.start) != *day; });
    return out;
  }
  // The hour of grace keeps a running event in view: at 10:00 one that began at 09:00 stays and
  // one from 08:59 goes.
  const Clock::time_point cutoff = now() - std::chrono::seconds(3600);
  std::erase_if(out, [&](const OfficeEvent& e) {
    auto start = office::parse_when(e.start);
    // An event whose start cannot be parsed is kept, since its age is unknown.
    return start && *start < cutoff;
  });
  return out;
}

std::optional<OfficeEvent> GroupStore::get_event(const std::string& gid, const std::string& event_id) {
  return files::find(load_events(gid), event_id);
}

core::Result<OfficeEvent> GroupStore::save_event(const std::string& group, OfficeEvent event) {
  if (event.group_id.empty()) event.group_id = group;
  const std::string title(core::text::trim(event.title));
  if (title.empty()) return core::fail("event title is required");
  // Starts are checked on saving because the views compare them as times; text that cannot be
  // parsed is refused here.
  if (!office::parse_when(event.start)) return core::fail("event start must be a date/datetime like 2026-08-21T10:00");
  if (!is_plain_id(event.group_id)) return core::fail("cannot save event: " + kNotPlain);
  const std::string now = stores::now_iso();
  auto events = load_events(event.group_id);
  // Only the time is stamped; unlike save_task, created_by stays as the caller set it.
  if (!events.contains(event.id)) event.created_at = now;
  event.updated_at = now;
  event.title = title;
  events.insert_or_assign(event.id, event);
  save_events(event.group_id, events);
  return event;
}

core::Status GroupStore::delete_event(const std::string& gid, const std::string& event_id) {
  if (!is_plain_id(gid)) return core::fail("cannot delete event: " + kNotPlain);
  memo_forget(&Memo::events, gid);
  return erase_member<OfficeEvent>(events_path(gid), kEvent, "event", event_id);
}

std::vector<OfficeEvent> GroupStore::all_events() {
  std::vector<OfficeEvent> out;
  for (const auto& g : list_for(std::nullopt))
    for (auto& e : list_events(g.id, std::nullopt)) out.push_back(std::move(e));
  // The rooms' lists are each sorted already, but joined they need one more sort by start.
  std::stable_sort(out.begin(), out.end(),
                   [](const OfficeEvent& a, const OfficeEvent& b) { return a.start < b.start; });
  return out;
}

// ---- the morning digest

std::string GroupStore::compose_digest(const std::string& label) {
  // Holds the store lock for the whole digest. Code that already holds it calls
  // compose_digest_held directly and does not lock a second time.
  std::lock_guard held(*lock_);
  return compose_digest_held(label);
}

// Joins up to three sections: today's schedule, open tasks and recently finished ones; the last is
// left out when empty. `label` is compared with room titles, and schedule and open task lines from
// rooms titled otherwise carry their room's name.
std::string GroupStore::compose_digest_held(const std::string& label) {
  // One clock reading sets both today's date and the start of the one-day window for finished
  // tasks.
  const Clock::time_point now_at = now();
  const std::string today = office::local_date(now_at);
  const std::vector<Group> rooms = list_for(std::nullopt);
  std::vector<std::string> lines;

  std::vector<std::string> schedule;
  for (const auto& room : rooms) {
    // Called without a day, so events begun over an hour ago are already gone: a digest made at
    // 09:00 omits one from 07:30.
    for (const auto& e : list_events(room.id, std::nullopt)) {
      auto start = office::parse_when(e.start);
      if (!start || office::local_date(*start) != today) continue;
      std::string line = "• " + format_local(*start, "%H:%M") + " " + e.title;
      if (!e.location.empty()) line += " @ " + e.location;
      if (!e.participants.empty()) {
        line += " — ";
        for (size_t i = 0; i < e.participants.size(); ++i) line += (i ? ", " : "") + e.participants[i];
      }
      if (room.title != label) line += " (" + room.title + ")";
      schedule.push_back(std::move(line));
    }
  }
  if (schedule.empty()) {
    lines.emplace_back("📅 Today's schedule: nothing booked.");
  } else {
    lines.emplace_back("📅 Today's schedule:");
    lines.insert(lines.end(), schedule.begin(), schedule.end());
  }

  // Must outlive `open`, whose entries point into it.
  const std::vector<OfficeTask> all = all_tasks();
  struct Open {
    const OfficeTask* task;
    bool overdue;
  };
  std::vector<Open> open;
  size_t overdue = 0;
  for (const auto& t : all) {
    if (t.status != "open") continue;
    auto due = office::parse_when(t.due);
    // A task with an empty or unreadable due time does not count as late.
    const bool late = due && *due < now();
    overdue += late ? 1 : 0;
    open.push_back({&t, late});
  }
  std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
    if (a.overdue != b.overdue) return !a.overdue;
    return a.task->due < b.task->due;
  });
  if (open.empty()) {
    lines.emplace_back("📋 Open tasks: none — the board is clear.");
  } else {
    std::string head = "📋 Open tasks: " + std::to_string(open.size());
    if (overdue > 0) head += " (" + std::to_string(overdue) + " overdue)";
    lines.push_back(std::move(head));
    // At most six tasks are listed while the heading counts them all: nine open tasks give six
    // lines and "…and 3 more".
    for (size_t i = 0; i < open.size() && i < 6; ++i) {
      const OfficeTask& t = *open[i].task;
      std::string line = "• ";
      if (t.priority == "urgent") line += "🔴 ";
      line += t.title + " → " + (t.assignee.empty() ? std::string("unassigned") : t.assignee);
      if (!t.due.empty()) {
        // Ten characters cover the date part: 2026-08-21T10:00 is shown as 2026-08-21.
        const std::string due10(core::text::take_chars(t.due, 10));
        line += open[i].overdue ? " ⚠️ overdue " + due10 : " (due " + due10 + ")";
      }
      const std::string room = group_title(t.group_id);
      if (room != label) line += " [" + room + "]";
      lines.push_back(std::move(line));
    }
    if (open.size() > 6) lines.push_back("• …and " + std::to_string(open.size() - 6) + " more");
  }

  std::vector<std::string> done;
  // The last 86400 seconds, one day. Completion is judged by updated_at, so editing a finished
  // task later brings it into this window again.
  const Clock::time_point since = now_at - std::chrono::seconds(86400);
  for (const auto& t : all) {
    if (t.status != "done") continue;
    auto at = tools::parse_rfc3339(t.updated_at);
    if (!at || *at < since) continue;
    // all_tasks puts the latest update first, so these six are the most recent; further ones are
    // dropped without a count.
    if (done.size() < 6) done.push_back("• " + t.title + (t.result.empty() ? "" : " — " + t.result));
  }
  if (!done.empty()) {
    lines.emplace_back("✅ Done since yesterday:");
    lines.insert(lines.end(), done.begin(), done.end());
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- the archive

namespace {

const std::string kNoWorkspace =
    "archive needs a workspace (unknown workspace id and no group room to inherit it from) — refusing to file into "
    "the process directory";

// Turns the given text into a relative folder path, or "misc" when nothing usable is left. Leading
// slashes must go, because joining an absolute path onto the workspace folder would replace that
// folder.
std::string archive_category(std::string_view given) {
  std::string_view c = given;
  for (;;) {
    std::string_view before = c;
    c = core::text::trim(c);
    while (!c.empty() && c.front() == '/') c.remove_prefix(1);
    while (!c.empty() && c.back() == '/') c.remove_suffix(1);
    // Repeats until a pass changes nothing, since stripping slashes can expose blanks and the
    // reverse: "/ reports /" becomes " reports " and then "reports".
    if (c == before) break;
  }
  if (c.empty()) return "misc";
  for (size_t at = 0;;) {
    const size_t slash = c.find('/', at);
    // A component that is exactly ".." would climb out of the archive folder, so the whole
    // category is given up. Names that merely contain dots, like "a..b", pass.
    if (c.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at) == "..") return "misc";
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(c);
}

// Copies `from` into a new file `to` that this call creates itself. EEXIST when the name is
// taken; on any other failure the partly written target is removed again.
int copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(in);
    return err;
  }
  // O_EXCL makes creation fail with EEXIST when the name is taken, even by a symbolic link. The
  // source's permission bits are asked for, less the process umask.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may accept fewer bytes than offered, so the loop goes on from `done` until the block
    // is out. A write of zero bytes becomes EIO, as retrying it could go on forever.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  // close stands first in the condition so that it runs after a failure too. It can report a late
  // write error, which counts only if no earlier error is held.
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  // Reached only after this call created the target, so no one else's file is removed.
  if (err) ::unlink(to.c_str());
  return err;
}

bool exists_at(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Tells which file a given path means, without checking that it exists. A blank workspace is
// replaced by the group's, and a relative path is joined to the workspace folder.
std::optional<fs::path> GroupStore::archive_source(const std::string& workspace, const std::string& path,
                                                   const std::optional<std::string>& group) {
  const std::string source(core::text::trim(path));
  if (source.empty()) return std::nullopt;
  std::string wid = workspace;
  if (core::text::trim(wid).empty()) {
    wid.clear();
    if (group) {
      // Covers only the group lookup; it is released before workspace_folder_ is called.
      std::lock_guard held(*lock_);
      if (auto g = get(*group)) wid = g->workspace;
    }
  }
  // An absolute path needs a known workspace as well.
  if (wid.empty() || !workspace_folder_) return std::nullopt;
  auto root = workspace_folder_(wid);
  if (!root || root->empty()) return std::nullopt;
  const fs::path src(source);
  return src.is_absolute() ? src : fs::path(*root) / src;
}

// Moves a file into archive/category/year-month under the workspace folder, then adds a line to
// the group's "File archive" note if a group is given. The store lock is taken only for the group
// lookup and for the note, not while files are moved or copied.
core::Result<std::string> GroupStore::archive_file(const std::string& workspace, const std::string& path,
                                                   const std::string& category_text,
                                                   const std::optional<std::string>& group, const std::string& author) {
  if (core::text::trim(path).empty()) return core::fail("source path is required");
  const std::string category = archive_category(category_text);
  std::string wid = workspace;
  if (core::text::trim(wid).empty()) {
    wid.clear();
    if (group) {
      std::lock_guard held(*lock_);
      if (auto g = get(*group)) wid = g->workspace;
    }
  }
  std::optional<std::string> root;
  if (!wid.empty() && workspace_folder_) root = workspace_folder_(wid);
  if (!root || root->empty()) return core::fail(kNoWorkspace);
  const fs::path src = fs::path(std::string(core::text::trim(path))).is_absolute()
                           ? fs::path(std::string(core::text::trim(path)))
                           : fs::path(*root) / std::string(core::text::trim(path));
  std::error_code ec;
  // A folder, a missing file and a path that cannot be examined all end here with the same
  // message.
  if (!fs::is_regular_file(src, ec)) return core::fail("file not found: " + src.string());

  // Read once, so that the month folder and the time in the note agree even when the move runs
  // past the end of a month.
  const Clock::time_point at = now();
  const fs::path folder = fs::path(*root) / "archive" / category / format_local(at, "%Y-%m");
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) return core::fail("cannot create archive dir: " + (ec ? ec.message() : std::string("not a folder")));

  const std::string name = src.has_filename() ? core::text::repair_utf8(src.filename().string()) : "file";
  const fs::path name_path(name);
  // The number goes before the last extension: report.pdf becomes "report - 1.pdf", and a.tar.gz
  // becomes "a.tar - 1.gz".
  const std::string stem = name_path.stem().string(), ext = name_path.extension().string();

  // Claims the first free name: a rename that refuses to replace, else an exclusive copy;
  // a name taken meanwhile moves on to the next number.
  fs::path target;
  for (uint64_t n = 0;; ++n) {
    target = folder / (n == 0 ? name : stem + " - " + std::to_string(n) + ext);
    // Only a shortcut past names known to be taken; the rename or the exclusive copy below makes
    // the actual claim.
    if (exists_at(target)) continue;
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST) continue;
    // Reached when the rename fails for another reason, such as a source on a different file
    // system. The source is removed only after the copy has fully succeeded.
    const int err = copy_exclusive(src, target);
    if (err == EEXIST) continue;
    if (err) return core::fail(std::string("cannot copy into archive: ") + std::strerror(err));
    ::unlink(src.c_str());
    break;
  }
  const std::string target_text = core::text::repair_utf8(target.string());

  // The file is already in place by now, and the result of saving the note is ignored, so a
  // failure there does not undo the move.
  if (group) {
    // Held from reading the note to saving it, so that two archivings under this lock cannot
    // overwrite each other's line.
    std::lock_guard held(*lock_);
    std::string id, title = "File archive", content;
    // list_notes leaves out deleted notes, so after the archive note was deleted a new one is
    // started under a new id.
    for (const auto& n : list_notes(*group)) {
      if (n.title != "File archive") continue;
      id = n.id;
      content = n.content;
      break;
    }
    if (id.empty()) id = stores::new_id();
    // Keeps the new entry on its own line when an edit has removed the final line feed.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += format_local(at, "%Y-%m-%d %H:%M") + " | " + category + " | " + name + " → " + target_text + "\n";
    (void)save_note(*group, id, title, content, author, "updated");
  }
  return "🗄️ Archived `" + category + "` → `" + target_text + "`";
}

}  // namespace groups::types

namespace groups::office {

std::string local_date(std::chrono::system_clock::time_point t) { return types::format_local(t, "%Y-%m-%d"); }

std::string local_date_of(std::string_view text) {
  if (auto t = parse_when(text)) return local_date(*t);
  // Text that cannot be parsed still yields its first ten characters, so it can match a day if it
  // begins with a date.
  return std::string(core::text::take_chars(text, 10));
}

// Written out by hand rather than through kTask, so a new task field must be added here as well.
// The room's title and the overdue flag are worked out on each call, not stored.
core::json::Json task_json(const types::GroupStore& store, const tools::OfficeTask& t) {
  core::json::Json v = core::json::Json::object();
  v["id"] = t.id;
  v["group_id"] = t.group_id;
  v["group"] = store.group_title(t.group_id);
  v["title"] = t.title;
  v["details"] = t.details;
  v["assignee"] = t.assignee;
  v["requester"] = t.requester;
  v["status"] = t.status;
  v["priority"] = t.priority;
  v["due"] = t.due;
  auto due = parse_when(t.due);
  // True only for an open task with a readable due time that has passed.
  v["overdue"] = t.status == "open" && due && *due < store.now();
  v["result"] = t.result;
  v["created_at"] = t.created_at;
  v["updated_at"] = t.updated_at;
  v["created_by"] = t.created_by;
  v["updated_by"] = t.updated_by;
  return v;
}

// Starts from the table's own output, so fields added to kEvent appear here by themselves. The
// members are copied one by one to put the room's title directly after group_id.
core::json::Json event_json(const types::GroupStore& store, const tools::OfficeEvent& e) {
  core::json::Json v = types::event_to_json(e);
  core::json::Json out = core::json::Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    out[it.key()] = it.value();
    if (it.key() == "group_id") out["group"] = store.group_title(e.group_id);
  }
  return out;
}

}  // namespace groups::office
