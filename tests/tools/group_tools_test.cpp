// The room tools through the real dispatch and tool handle, against an in-memory room store
// and office that record every call: the store calls and their arguments, the answers, the
// room notes after a new task, a finished task and a booked event, the board and calendar
// lines, the failure templates, and the archive judged by the guard before a file moves.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "agent/dispatch/builtin_tools.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "tools/group_tools.hpp"
#include "tools/tools.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tools::GroupNote;
using tools::OfficeEvent;
using tools::OfficeTask;
using SysClock = std::chrono::system_clock;

// One room note as post_system_note received it. The meta stays an ordered JSON, so a test can
// compare its dump with the keys in the order they were set.
struct Posted {
  std::string group, text;
  Json meta;
};

// One store of every room, in memory: notes, tasks and events keep insertion order (the
// board's own sorting belongs to the real store).
class MemoryRooms : public tools::GroupStore, public tools::GroupOffice {
 public:
  // The three maps are keyed by room id and read with operator[], so a room nobody has used reads
  // as empty instead of failing; the tests ask for rooms "empty" and "none" on that footing.
  std::map<std::string, std::vector<GroupNote>> notes;
  std::map<std::string, std::vector<OfficeTask>> tasks;
  std::map<std::string, std::vector<OfficeEvent>> events;
  // Only the note methods and archive_file append here. Tasks, events and posts leave no entry and
  // are judged from their own containers.
  std::vector<std::string> calls;  // "save_note g1 n1 label author" and the like
  std::vector<Posted> posted;
  std::map<std::string, std::filesystem::path> workspaces;
  // Makes post_system_note answer with an error, but only after the note has been recorded, so a
  // failed post still shows up in posted.
  bool fail_posts = false;
  // The day filter of the latest list_events call. It is also empty before the first call, so a
  // check for nullopt means something only after a listing that set a day.
  std::optional<std::string> last_day;

  std::string notes_tool_list(const std::string& g) override {
    calls.push_back("notes_tool_list " + g);
    return "listed " + std::to_string(notes[g].size());
  }
  std::string notes_tool_get(const std::string& g, const std::string& id) override {
    calls.push_back("notes_tool_get " + g + " " + id);
    return "note text of " + id;
  }
  // Looks a note up without logging, so the lookups inside other methods do not disturb the order
  // of calls. It finds deleted notes too, since deletion only sets a flag. The pointer goes into
  // the room's vector and holds only until the next note is added there.
  GroupNote* find_note(const std::string& g, const std::string& id) {
    for (auto& n : notes[g])
      if (n.id == id) return &n;
    return nullptr;
  }
  std::optional<GroupNote> get_note(const std::string& g, const std::string& id) override {
    // Logged before the lookup, so a miss leaves an entry as well.
    calls.push_back("get_note " + g + " " + id);
    if (auto* n = find_note(g, id)) return *n;
    return std::nullopt;
  }
  core::Result<GroupNote> save_note(const std::string& g, const std::string& id, const std::string& title,
                                    const std::string& content, const std::string& author,
                                    const std::string& change) override {
    // The entry puts the change label before the author, the reverse of the parameter order:
    // "save_note g1 n1 updated ada".
    calls.push_back("save_note " + g + " " + id + " " + change + " " + author);
    GroupNote* n = find_note(g, id);
    // The pointer is taken from emplace_back because growing the vector may move the notes.
    // created_by is set only here, so a later save by someone else keeps the first author.
    if (!n) n = &notes[g].emplace_back(GroupNote{.id = id, .group_id = g, .created_by = author});
    n->title = title;
    n->content = content;
    // Every save clears the flag; this is how an update of a deleted note revives it in this
    // store.
    n->deleted = false;
    n->updated_by = author;
    return *n;
  }
  core::Result<void> delete_note(const std::string& g, const std::string& id, const std::string& author) override {
    calls.push_back("delete_note " + g + " " + id + " " + author);
    auto* n = find_note(g, id);
    if (!n) return core::fail("note '" + id + "' not found");
    // The note stays in the vector, so the positions the tests index by do not shift and get_note
    // can still return it.
    n->deleted = true;
    return {};
  }
  core::Result<GroupNote> set_note_pinned(const std::string& g, const std::string& id, bool pinned,
                                          const std::string& author) override {
    calls.push_back("set_note_pinned " + g + " " + id + " " + (pinned ? "true" : "false") + " " + author);
    auto* n = find_note(g, id);
    if (!n) return core::fail("note '" + id + "' not found");
    n->pinned = pinned;
    return *n;
  }
  std::vector<OfficeTask> list_tasks(const std::string& g) override { return tasks[g]; }
  std::optional<OfficeTask> get_task(const std::string& g, const std::string& id) override {
    for (auto& t : tasks[g])
      if (t.id == id) return t;
    return std::nullopt;
  }
  // Takes the task by value so that the trimmed title and the stamp go into the stored and
  // returned copy, not into the caller's object.
  core::Result<OfficeTask> save_task(const std::string& g, OfficeTask t) override {
    // Trimming comes before the empty check, so a title of two blanks is refused just like "", and
    // "  Ship it " is stored as "Ship it".
    t.title = std::string(core::text::trim(t.title));
    if (t.title.empty()) return core::fail("task title is required");
    // A fixed text instead of a clock reading keeps stored tasks the same from run to run.
    t.updated_at = "now";
    // A task with a known id is replaced where it stands and keeps its place in the list; only an
    // unknown id is appended.
    for (auto& old : tasks[g])
      if (old.id == t.id) return old = t;
    return tasks[g].emplace_back(t);
  }
  std::vector<OfficeEvent> list_events(const std::string& g, const std::optional<std::string>& day) override {
    // The day is recorded but not applied: every event of the room comes back. Tests can therefore
    // check which filter arrived, not what it would select.
    last_day = day;
    return events[g];
  }
  core::Result<OfficeEvent> save_event(const std::string& g, OfficeEvent e) override {
    // The title is checked before the start, so an event with both missing is refused for its
    // title.
    e.title = std::string(core::text::trim(e.title));
    if (e.title.empty()) return core::fail("event title is required");
    // Any form parse_when can read is accepted, and the start is then kept as the text that was
    // given, not as the parsed time.
    if (!tools::parse_when(e.start)) return core::fail("event start must be a date/datetime like 2026-08-21T10:00");
    return events[g].emplace_back(e);
  }

  // Echoes the label, which lets a test see what the office tool passes when no room is named.
  std::string compose_digest(const std::string& label) override { return "digest for " + label; }
  // Names the file a path stands for: a relative path is joined to the workspace folder, an
  // absolute one is returned as it is, even when it lies outside that folder. An unknown workspace
  // or an empty path has no source. The group plays no part.
  std::optional<std::filesystem::path> archive_source(const std::string& ws, const std::string& path,
                                                      const std::optional<std::string>&) override {
    auto it = workspaces.find(ws);
    if (it == workspaces.end() || path.empty()) return std::nullopt;
    std::filesystem::path p(path);
    return p.is_relative() ? it->second / p : p;
  }
  core::Result<std::string> archive_file(const std::string& ws, const std::string& path, const std::string& category,
                                         const std::optional<std::string>& group, const std::string& author) override {
    calls.push_back("archive_file " + ws + " " + path + " " + category + " " + group.value_or("<none>") + " " + author);
    // Resolved through archive_source, so both methods agree on which file a path names.
    auto source = archive_source(ws, path, group);
    if (!source) return core::fail("source path is required");
    if (!std::filesystem::exists(*source)) return core::fail("file not found: " + source->string());
    auto dir = workspaces[ws] / "archive" / category;
    // The category folder has to exist first, because rename does not create missing parents. The
    // rename then moves the file, so the source path is gone afterwards.
    std::filesystem::create_directories(dir);
    std::filesystem::rename(*source, dir / source->filename());
    return "🗄️ Archived `" + path + "` → `" + (dir / source->filename()).string() + "`";
  }
  core::Result<void> post_system_note(const std::string& g, const std::string& text, const Json& meta) override {
    // Recorded ahead of the failure branch, so posted counts attempts, not successes.
    posted.push_back({g, text, meta});
    if (fail_posts) return core::fail("room is gone");
    return {};
  }
};

// Runs the tools through run_builtin with one MemoryRooms behind them. The constructor body starts
// only after rooms and handle are initialised, so it can hand the finished store to the handle.
// Tests change the handle's groups, guard or interrupt flag when they need another setting.
class RoomTools : public testing::Test {
 protected:
  RoomTools() : handle(tools::ToolContext{}, nullptr, nullptr, "s1", "m1") {
    auto g = std::make_shared<tools::Groups>();
    // Store and office are the same object, so whatever the tools do through either of them lands
    // in one place.
    g->store = rooms;
    g->office = rooms;
    // A fixed clock keeps the overdue marks stable. 365 * 30 is 10950 days after 1970-01-01; the
    // seven leap days from 1972 to 1996 are not counted, which puts it seven days short of
    // 2000-01-01.
    g->utc_now = [] { return SysClock::time_point{} + std::chrono::hours(24 * 365 * 30); };  // 1999-12-25
    handle.groups = g;
  }

  // Runs one tool call as the given agent, whose name ends up as author, requester or updated_by.
  // A refused call gets "Error: " in front, so an expected text without it, such as "Error
  // deleting note: ...", also states that the call was answered and not refused.
  std::string call(const std::string& tool, const std::string& args, const std::string& agent = "ada") {
    auto a = agent::dispatch::run_builtin(handle, tool, Json::parse(args), {}, agent);
    return a.refused ? "Error: " + a.text : a.text;
  }

  std::shared_ptr<MemoryRooms> rooms = std::make_shared<MemoryRooms>();
  tools::Tools handle;
};

// The order of the steps matters: n1 is written first and stays at index 0, later checks count on
// the two unnamed notes behind it, and the last lines read the first and last entries of the call
// log.
TEST_F(RoomTools, NotesOperationsCallTheStoreAndAnswer) {
  EXPECT_EQ(call("group_notes", R"({"operation":"write","group_id":"g1","note_id":"n1","title":"Plan","content":"c"})"),
            "Note 'n1' saved to the group notes.");
  // Without an id each write makes a new note.
  call("group_notes", R"({"operation":"write","group_id":"g1","title":"a"})");
  call("group_notes", R"({"operation":"write","group_id":"g1","title":"a"})");
  ASSERT_EQ(rooms->notes["g1"].size(), 3u);
  // Both notes were written with the same title, so the generated id cannot come from the title
  // alone.
  EXPECT_NE(rooms->notes["g1"][1].id, rooms->notes["g1"][2].id);
  EXPECT_FALSE(rooms->notes["g1"][1].id.empty());
  // A write over an existing id replaces title and content, empty ones included.
  call("group_notes", R"({"operation":"write","group_id":"g1","note_id":"n1"})");
  // Neither title nor content was given this time, and the stored "Plan" is gone; update treats an
  // empty title differently.
  EXPECT_EQ(rooms->notes["g1"][0].title, "");

  // Set directly in the store, so the update below starts from a deleted note with known text and
  // adds no entries to the log.
  rooms->notes["g1"][0].title = "Plan";
  rooms->notes["g1"][0].content = "old";
  rooms->notes["g1"][0].deleted = true;
  EXPECT_EQ(call("group_notes", R"({"operation":"update","group_id":"g1","note_id":"n1","title":"","content":"new"})"),
            "Note 'n1' updated.");
  EXPECT_EQ(rooms->notes["g1"][0].title, "Plan");  // an empty title keeps the stored one
  EXPECT_EQ(rooms->notes["g1"][0].content, "new");
  EXPECT_FALSE(rooms->notes["g1"][0].deleted);  // updating a deleted note brings it back
  // An update does not create a missing note; the listing further down still counts three.
  EXPECT_EQ(call("group_notes", R"({"operation":"update","group_id":"g1","note_id":"zz"})"),
            "Note 'zz' not found in this group.");

  // The operation is matched without regard to case. The three notes are n1 and the two with
  // generated ids.
  EXPECT_EQ(call("group_notes", R"({"operation":"LIST","group_id":"g1"})"), "listed 3");
  EXPECT_EQ(call("group_notes", R"({"operation":"get","group_id":"g1","note_id":"n1"})"), "note text of n1");
  EXPECT_EQ(call("group_notes", R"({"operation":"delete","group_id":"g1","note_id":"n1"})"),
            "Note 'n1' deleted from the group notes.");
  // The answer is the operation's own lead-in followed by the store's error text, here and for the
  // pin below.
  EXPECT_EQ(call("group_notes", R"({"operation":"delete","group_id":"g1","note_id":"zz"})"),
            "Error deleting note: note 'zz' not found");
  EXPECT_EQ(call("group_notes", R"({"operation":"pin","group_id":"g1","note_id":"zz"})"),
            "Error pinning note: note 'zz' not found");

  // Even the write that created n1 carries the label "updated", so the label does not tell a new
  // note from a changed one.
  EXPECT_EQ(rooms->calls[0], "save_note g1 n1 updated ada");
  // The failed pin is the last entry because the store logs before it looks for the note. A call
  // without "pinned" arrives as true.
  EXPECT_EQ(rooms->calls.back(), "set_note_pinned g1 zz true ada");
}

TEST_F(RoomTools, PinReadsOnlyTheJsonFalseAsUnpin) {
  call("group_notes", R"({"operation":"write","group_id":"g","note_id":"n"})");
  // pinned is a piece of JSON text, comma included, that is pasted in after the note id; the empty
  // one leaves the key out altogether. The string "false" and the number 0 still pin.
  struct {
    std::string pinned;
    bool want;
    std::string answer;
  } cases[] = {
      {"", true, "Note 'n' pinned."},
      {R"(,"pinned":"false")", true, "Note 'n' pinned."},
      {R"(,"pinned":0)", true, "Note 'n' pinned."},
      {R"(,"pinned":false)", false, "Note 'n' unpinned."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinned);
    // Starts from the opposite of the wanted value, so a call that changes nothing fails the
    // check.
    rooms->notes["g"][0].pinned = !c.want;
    EXPECT_EQ(call("group_notes", R"({"operation":"pin","group_id":"g","note_id":"n")" + c.pinned + "}"), c.answer);
    EXPECT_EQ(rooms->notes["g"][0].pinned, c.want);
  }
}

// A missing, empty or non-text operation gets the "requires" message, any other unknown one the
// "unknown" message. The name is lowercased but not trimmed: "Close" is reported as 'close', while
// " list" keeps its blank and does not match list.
TEST_F(RoomTools, OperationRefusals) {
  struct {
    std::string tool, args, answer;
  } cases[] = {
      {"group_notes", "{}", "Error: group_notes requires 'operation' — one of list,get,write,update,delete,pin"},
      {"group_notes", R"({"operation":" list"})",
       "Error: unknown group_notes operation ' list' — use list,get,write,update,delete,pin"},
      {"group_tasks", R"({"operation":""})", "Error: group_tasks requires 'operation' — one of list,create,update,done"},
      {"group_tasks", R"({"operation":"Close"})", "Error: unknown group_tasks operation 'close' — use list,create,update,done"},
      {"group_events", R"({"operation":7})", "Error: group_events requires 'operation' — one of list,add"},
      {"group_events", R"({"operation":"remove"})", "Error: unknown group_events operation 'remove' — use list,add"},
      {"office", "{}", "Error: office requires 'operation' — one of today,archive"},
      {"office", R"({"operation":"digest"})", "Error: unknown office operation 'digest' — use today,archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.answer) << c.tool << " " << c.args;
  // Neither a note method nor archive_file was entered by any of these calls.
  EXPECT_TRUE(rooms->calls.empty());
}

TEST_F(RoomTools, TaskCreateStoresTheTaskAndAnnouncesIt) {
  // The answer and the room note both show the title without its outer blanks.
  EXPECT_EQ(call("group_tasks", R"({"operation":"create","group_id":"g","title":"  Ship it ","due":"2030-01-01"})"),
            "Task 'Ship it' created on the board.");
  ASSERT_EQ(rooms->tasks["g"].size(), 1u);
  // This reference points into the room's vector and may dangle once another task is added, so its
  // last use has to come before the next successful create.
  const OfficeTask& t = rooms->tasks["g"][0];
  EXPECT_FALSE(t.id.empty());
  EXPECT_EQ(t.group_id, "g");
  EXPECT_EQ(t.priority, "normal");
  EXPECT_EQ(t.status, "open");
  // No requester was given, so the calling agent fills that field along with created_by and
  // updated_by.
  EXPECT_EQ(t.requester, "ada");
  EXPECT_EQ(t.created_by, "ada");
  EXPECT_EQ(t.updated_by, "ada");
  EXPECT_FALSE(t.created_at.empty());
  ASSERT_EQ(rooms->posted.size(), 1u);
  EXPECT_EQ(rooms->posted[0].group, "g");
  // An empty assignee is shown as "unassigned", and the due part appears only when there is a
  // date, as the note for task B shows.
  EXPECT_EQ(rooms->posted[0].text, "📋 Task added: \"Ship it\" → unassigned (due 2030-01-01)");
  // The comparison is by text, so the order of the three keys is part of what is checked.
  EXPECT_EQ(rooms->posted[0].meta.dump(), R"({"task_id":")" + t.id + R"(","office":"task","change":"created"})");

  // A refused title: the store's text behind the template, and no room note.
  EXPECT_EQ(call("group_tasks", R"({"operation":"create","group_id":"g","title":"  "})"),
            "Error creating task: task title is required");
  EXPECT_EQ(rooms->posted.size(), 1u);

  // A failed post changes nothing in the answer.
  rooms->fail_posts = true;
  // The store has the task by the time the post fails, so the answer still reports success.
  EXPECT_EQ(call("group_tasks", R"({"operation":"create","group_id":"g","title":"B","assignee":"bo","priority":"low"})"),
            "Task 'B' created on the board.");
  EXPECT_EQ(rooms->posted.back().text, "📋 Task added: \"B\" → bo");
  EXPECT_EQ(rooms->tasks["g"][1].priority, "low");

  // A run stopped while the job ran keeps the stored task but posts no note.
  rooms->fail_posts = false;
  // The flag is already raised when the call starts: the task is stored all the same and only the
  // post is left out.
  handle.interrupt = std::make_shared<std::atomic<bool>>(true);
  call("group_tasks", R"({"operation":"create","group_id":"g","title":"C"})");
  EXPECT_EQ(rooms->tasks["g"].size(), 3u);
  // The two notes are those for "Ship it" and "B"; the refused title and "C" added none.
  EXPECT_EQ(rooms->posted.size(), 2u);
}

// Each step works on the state the one before left behind: the update leaves t1 blocked with its
// title, and done then closes that same task.
TEST_F(RoomTools, TaskUpdateAndDone) {
  // Seeded directly, with a requester other than the caller, so the test can tell kept fields from
  // those the tool fills in.
  rooms->tasks["g"].push_back(OfficeTask{.id = "t1", .group_id = "g", .title = "Write", .details = "d",
                                         .assignee = "bo", .requester = "cy", .priority = "urgent"});
  // The arguments are two adjacent raw strings that join into one JSON object. The empty title
  // counts as not given.
  EXPECT_EQ(call("group_tasks", R"({"operation":"update","group_id":"g","task_id":"t1","title":"","assignee":"di",)"
                                R"("details":"new","status":"blocked"})"),
            "Task 't1' updated (status: blocked).");
  OfficeTask t = rooms->tasks["g"][0];
  EXPECT_EQ(t.title, "Write");
  EXPECT_EQ(t.assignee, "di");
  EXPECT_EQ(t.details, "d");  // details cannot be changed by an update
  // Fields the call did not mention, requester and priority, come through unchanged, so the stored
  // task is the base for the update.
  EXPECT_EQ(t.requester, "cy");
  EXPECT_EQ(t.priority, "urgent");
  EXPECT_EQ(t.updated_by, "ada");
  EXPECT_TRUE(rooms->posted.empty());  // updates are not announced

  // A missing task is an ordinary answer, not a refusal, for update and done alike.
  EXPECT_EQ(call("group_tasks", R"({"operation":"update","group_id":"g","task_id":"x"})"),
            "Task 'x' not found on this board.");
  EXPECT_EQ(call("group_tasks", R"({"operation":"done","group_id":"g","task_id":"x"})"),
            "Task 'x' not found on this board.");

  // Called as "main" instead of the default agent, so updated_by has to change from "ada".
  EXPECT_EQ(call("group_tasks", R"({"operation":"done","group_id":"g","task_id":"t1","result":"shipped"})", "main"),
            "Task 'Write' marked done.");
  EXPECT_EQ(rooms->tasks["g"][0].status, "done");
  EXPECT_EQ(rooms->tasks["g"][0].result, "shipped");
  EXPECT_EQ(rooms->tasks["g"][0].updated_by, "main");
  // One note in all: neither the update nor the two calls for the missing task posted anything.
  ASSERT_EQ(rooms->posted.size(), 1u);
  EXPECT_EQ(rooms->posted[0].text, "✅ Task done: \"Write\" — shipped");
  EXPECT_EQ(rooms->posted[0].meta.dump(), R"({"task_id":"t1","office":"task","change":"done"})");

  // Done again without a result keeps the stored one; a task without a result ends at the quote.
  rooms->tasks["g"][0].result.clear();
  call("group_tasks", R"({"operation":"done","group_id":"g","task_id":"t1"})");
  // With an empty result the dash goes too, not just the text after it.
  EXPECT_EQ(rooms->posted.back().text, "✅ Task done: \"Write\"");
}

TEST_F(RoomTools, TaskListLines) {
  // The handle's clock stands at 1999-12-25.
  auto task = [](std::string id, std::string status, std::string due, std::string priority = "normal",
                 std::string assignee = "", std::string details = "") {
    // Puts "T" before the id to form the title, so id 1 is listed as "[1] T1", and leaves the
    // other fields at their defaults.
    return OfficeTask{.id = id, .title = "T" + id, .details = details, .assignee = assignee, .status = status,
                      .priority = priority, .due = due};
  };
  // Each row holds one case. "soon" is not a date, so task 3 cannot be overdue; its "Urgent" earns
  // no mark because the priority must match in case. "Open" in task 4 does not count as open. Task
  // 5 is past its date but done, so it is not overdue. Task 6 was due 14 hours before the clock.
  rooms->tasks["g"] = {
      task("1", "open", "1999-01-01"),
      task("2", "open", "2030-01-01", "urgent", "bo", "more"),
      task("3", "open", "soon", "Urgent"),
      task("4", "Open", ""),
      task("5", "done", "1999-01-01"),
      task("6", "open", "1999-12-24T10:00:00Z"),
  };
  // Without include_done only a status of exactly "open" is listed, so tasks 4 and 5 are left out
  // and four lines remain.
  EXPECT_EQ(call("group_tasks", R"({"operation":"list","group_id":"g"})"),
            "[1] T1 → unassigned ⚠️OVERDUE 1999-01-01\n"
            "[2] T2 — more → bo (due 2030-01-01) 🔴urgent\n"
            "[3] T3 → unassigned (due soon)\n"
            "[6] T6 → unassigned ⚠️OVERDUE 1999-12-24T10:00:00Z");
  // Tasks 4 and 5 now appear, with the status in brackets because it is not "open". The past date
  // of task 5 is printed as a plain due date.
  EXPECT_EQ(call("group_tasks", R"({"operation":"list","group_id":"g","include_done":true})"),
            "[1] T1 → unassigned ⚠️OVERDUE 1999-01-01\n"
            "[2] T2 — more → bo (due 2030-01-01) 🔴urgent\n"
            "[3] T3 → unassigned (due soon)\n"
            "[4] T4 → unassigned [Open]\n"
            "[5] T5 → unassigned (due 1999-01-01) [done]\n"
            "[6] T6 → unassigned ⚠️OVERDUE 1999-12-24T10:00:00Z");
  // A room without tasks gets a sentence, not an empty text.
  EXPECT_EQ(call("group_tasks", R"({"operation":"list","group_id":"empty","include_done":"true"})"),
            "The board is clear — no tasks.");
}

TEST_F(RoomTools, EventsAddAndList) {
  // The participants come as one comma-separated text. Each name is trimmed and blanks are
  // dropped, so " ana , ,bo ," yields ana and bo.
  EXPECT_EQ(call("group_events", R"({"operation":"add","group_id":"g","title":" Standup ","start":"2030-05-01T09:30",)"
                                 R"("participants":" ana , ,bo ,","location":"Room 2"})"),
            "Event 'Standup' booked for 2030-05-01T09:30.");
  ASSERT_EQ(rooms->events["g"].size(), 1u);
  // A copy, because another event is added to the same vector further down and could move this one
  // while its id is still needed.
  const OfficeEvent e = rooms->events["g"][0];
  EXPECT_EQ(e.participants, (std::vector<std::string>{"ana", "bo"}));
  EXPECT_EQ(e.created_by, "ada");
  ASSERT_EQ(rooms->posted.size(), 1u);
  EXPECT_EQ(rooms->posted[0].text, "📅 Event booked: \"Standup\" → 2030-05-01T09:30");
  EXPECT_EQ(rooms->posted[0].meta.dump(), R"({"event_id":")" + e.id + R"(","office":"event","change":"created"})");

  // This refusal and the next carry the store's own texts behind the booking lead-in.
  EXPECT_EQ(call("group_events", R"({"operation":"add","group_id":"g","title":"X","start":"tomorrow"})"),
            "Error booking event: event start must be a date/datetime like 2026-08-21T10:00");
  EXPECT_EQ(call("group_events", R"({"operation":"add","group_id":"g","start":"2030-01-01"})"),
            "Error booking event: event title is required");
  // Neither refused booking posted a note; the one for Standup is still alone.
  EXPECT_EQ(rooms->posted.size(), 1u);

  // An event with nothing but id, title and start, to show that the notes, people and place
  // disappear from the line together with their punctuation.
  rooms->events["g"].push_back(OfficeEvent{.id = "e2", .title = "Bare", .start = "2030-06-01"});
  rooms->events["g"][0].notes = "bring notes";
  // Both events are expected although e2 starts on another day, since the memory store does not
  // filter.
  EXPECT_EQ(call("group_events", R"({"operation":"list","group_id":"g","day":"2030-05-01"})"),
            "[" + e.id + "] 2030-05-01T09:30 → Standup (bring notes) — ana, bo @ Room 2\n[e2] 2030-06-01 → Bare");
  EXPECT_EQ(rooms->last_day, "2030-05-01");
  EXPECT_EQ(call("group_events", R"({"operation":"list","group_id":"none","day":""})"), "No events on the calendar.");
  // An empty day reaches the store as no filter at all, not as an empty text. The listing before
  // it had set a day, so this value is fresh.
  EXPECT_EQ(rooms->last_day, std::nullopt);
}

TEST_F(RoomTools, OfficeTodayAndStoreFailures) {
  // The operation matches in any case, and without a room the label is "(all rooms)".
  EXPECT_EQ(call("office", R"({"operation":"Today"})"), "digest for (all rooms)");

  // A store call that throws ends its job without a value: the operation's own template.
  struct Throwing : MemoryRooms {
    std::vector<OfficeTask> list_tasks(const std::string&) override { throw std::runtime_error("disk on fire"); }
  };
  auto throwing = std::make_shared<Throwing>();
  // Copies the existing Groups and swaps only the store, so the clock and the office stay as the
  // fixture set them.
  auto g = std::make_shared<tools::Groups>(*handle.groups);
  g->store = throwing;
  handle.groups = g;
  std::string answer = call("group_tasks", R"({"operation":"list","group_id":"g"})");
  // Only the lead-in and the exception's text are fixed here; whatever stands between them is left
  // open.
  EXPECT_TRUE(answer.starts_with("Group tasks error: ")) << answer;
  EXPECT_NE(answer.find("disk on fire"), std::string::npos) << answer;
}

TEST_F(RoomTools, WithoutAGroupStoreEachOperationAnswersItsFailureTemplate) {
  // Takes away store, office and clock together, so no operation has anything to work with.
  handle.groups.reset();
  const std::string why = "the group store is not available in this process";
  // Several rows leave out the room or the ids, and still the missing store is what gets reported.
  // For "done" the prefix is empty: its answer is the bare reason.
  struct {
    std::string tool, args, prefix;
  } cases[] = {
      {"group_notes", R"({"operation":"write"})", "Group notes error: "},
      {"group_tasks", R"({"operation":"list"})", "Group tasks error: "},
      {"group_tasks", R"({"operation":"update"})", "Group tasks error: "},
      {"group_tasks", R"({"operation":"create","title":"x"})", "Error creating task: "},
      {"group_tasks", R"({"operation":"done"})", ""},
      {"group_events", R"({"operation":"list"})", "Group events error: "},
      {"group_events", R"({"operation":"add"})", "Error booking event: "},
      {"office", R"({"operation":"today"})", "Office error: "},
      {"office", R"({"operation":"archive","path":"a"})", "Archive error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.prefix + why) << c.tool << " " << c.args;
}

// The guard, its policy and the working folder are set in this test only. First a file outside the
// workspace is refused, then one inside is moved, and last a missing one gets past the guard and
// fails in the store.
TEST_F(RoomTools, ArchiveIsJudgedAsAWriteOfTheFileItMoves) {
  auto dir = core::TempDir::create("tv-rooms-");
  ASSERT_TRUE(dir.ok());
  auto ws = dir->path() / "ws";
  std::filesystem::create_directories(ws);
  // A sibling of the workspace folder, so it shares the temporary directory but lies outside the
  // working folder.
  auto outside = dir->path() / "secret.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool runs.
  std::ofstream(outside) << "keep me";
  std::ofstream(ws / "report.txt") << "file me";
  // Without this entry archive_source would find no source for "w1".
  rooms->workspaces["w1"] = ws;
  handle.ctx.workdir = ws;
  handle.guard = std::make_shared<const guard::Guard>();
  handle.policy = guard::Policy::Deny;

  std::string refused = call("office", R"({"operation":"archive","workspace":"w1","path":")" + outside.string() + "\"}");
  EXPECT_TRUE(refused.starts_with("⛔ the guard refused writing")) << refused;
  EXPECT_TRUE(std::filesystem::exists(outside));
  // archive_file logs on entry, so an empty log shows that the refusal came before a move was even
  // tried.
  EXPECT_TRUE(rooms->calls.empty());

  // A relative path inside the workspace is filed; an empty group id goes to the archive as none.
  EXPECT_EQ(call("office", R"({"operation":"archive","workspace":"w1","path":"report.txt","category":"bills","group_id":""})"),
            "🗄️ Archived `report.txt` → `" + (ws / "archive" / "bills" / "report.txt").string() + "`");
  EXPECT_FALSE(std::filesystem::exists(ws / "report.txt"));
  EXPECT_EQ(rooms->calls.back(), "archive_file w1 report.txt bills <none> ada");
  EXPECT_EQ(call("office", R"({"operation":"archive","workspace":"w1","path":"gone.txt","group_id":"g"})"),
            "Archive error: file not found: " + (ws / "gone.txt").string());
  // The two blanks in a row are an empty category: when none is given, the store receives "".
  EXPECT_EQ(rooms->calls.back(), "archive_file w1 gone.txt  g ada");
}

TEST(ParseWhen, ReadsTheBoardsTimeForms) {
  using namespace std::chrono;
  // Builds the expected instant directly in UTC, so the checks that use it do not depend on the
  // machine's zone.
  auto utc = [](int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return SysClock::time_point(sys_days(year(y) / m / d) + hours(h) + minutes(mi) + seconds(s));
  };
  EXPECT_EQ(tools::parse_when("2030-01-02T03:04:05Z"), utc(2030, 1, 2, 3, 4, 5));
  // The offset is taken off to reach UTC: 03:04:05 at +02:00 is 01:04:05. Blanks around the text
  // are ignored.
  EXPECT_EQ(tools::parse_when(" 2030-01-02T03:04:05+02:00 "), utc(2030, 1, 2, 1, 4, 5));
  // A negative offset is added back: 03:04:05.5 plus 1:30 gives 04:34:05.5, and the half second
  // survives.
  EXPECT_EQ(tools::parse_when("2030-01-02T03:04:05.5-01:30"), utc(2030, 1, 2, 4, 34, 5) + milliseconds(500));
  // Local forms: a day later than the day before, whatever the zone.
  auto a = tools::parse_when("2030-01-02"), b = tools::parse_when("2030-01-03T00:00"),
       c = tools::parse_when("2030-01-03T00:00:30");
  ASSERT_TRUE(a && b && c);
  // Only differences are compared, because forms without a zone depend on where the test runs. The
  // 24 hours also show that a bare date means midnight.
  EXPECT_EQ(*b - *a, hours(24));
  EXPECT_EQ(*c - *b, seconds(30));
  // Besides empty text and plain words, these are a month 13, a 30 February, an hour 25, a Z
  // without seconds, a blank in place of the T and an offset without its colon.
  for (const char* bad : {"", "soon", "2030-13-01", "2030-02-30", "2030-01-02T25:00", "2030-01-02T03:04Z",
                          "2030-01-02 03:04", "2030-01-02T03:04:05+0200"})
    EXPECT_EQ(tools::parse_when(bad), std::nullopt) << bad;
}

}  // namespace
