// A room's notes with their revision log, the office board's order and time rules, the
// morning digest under a fixed clock and the archive on real folders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "groups/office.hpp"
#include "groups/types.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using core::json::Json;
using groups::types::Group;
using groups::types::GroupStore;
using testing_support::InZone;
using testing_support::read_file;
using testing_support::write_file;
using tools::OfficeEvent;
using tools::OfficeTask;

// Dereferences the parse result unchecked, so it takes valid RFC 3339 literals with an offset or
// "Z" and nothing else.
Clock::time_point at(const char* rfc3339) { return *tools::parse_rfc3339(rfc3339); }

class OfficeTest : public testing_support::DataDirTest {
 protected:
  fs::path rooms() const { return dir() / "config" / "groups"; }
  // A failed ASSERT in a helper returns from the helper, not from the test that called it; the
  // failure is still recorded.
  void room(GroupStore& store, const std::string& id, const std::string& title, const std::string& created,
            const std::string& workspace = "") {
    Group g;
    g.id = id;
    g.title = title;
    g.created_at = created;
    g.workspace = workspace;
    ASSERT_TRUE(store.save(g).ok());
  }
  // Sets identity and title and leaves the other fields at their defaults, so a test shows just
  // what matters to it.
  static OfficeTask task(const std::string& id, const std::string& group, const std::string& title) {
    OfficeTask t;
    t.id = id;
    t.group_id = group;
    t.title = title;
    return t;
  }
  static std::vector<std::string> ids(const std::vector<OfficeTask>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.id);
    return out;
  }
};

TEST_F(OfficeTest, NoteOperationsAndRevisions) {
  GroupStore store(dir());
  EXPECT_EQ(store.notes_tool_list("r1"), "No notes in this group yet.");
  EXPECT_EQ(store.notes_tool_get("r1", "n1"), "Note 'n1' not found in this group.");
  EXPECT_TRUE(store.note_history("r1", "n1").empty());

  // A new id records "created" whatever label was passed; later saves record the label.
  auto first = store.save_note("r1", "n1", "", "body", "ann", "updated");
  ASSERT_TRUE(first);
  ASSERT_TRUE(store.set_note_pinned("r1", "n1", true, "bob"));
  auto second = store.save_note("r1", "n1", "Plan", "new body", "cy", "edited");
  ASSERT_TRUE(second);
  // A later save replaces title and body but keeps who made the note, when, and whether it is
  // pinned.
  EXPECT_EQ(second->created_by, "ann");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_TRUE(second->pinned);
  // Pinning a pinned note still records a change.
  ASSERT_TRUE(store.set_note_pinned("r1", "n1", true, "bob"));
  // Deleted twice, then brought back with the caller's label.
  ASSERT_TRUE(store.delete_note("r1", "n1", "ann").ok());
  // Deleting marks the note and keeps it, so a second delete finds it again, succeeds and adds
  // another revision.
  ASSERT_TRUE(store.delete_note("r1", "n1", "ann").ok());
  EXPECT_TRUE(store.list_notes("r1").empty());
  EXPECT_EQ(store.notes_tool_list("r1"), "No notes in this group yet.");
  // The lists hide a deleted note, but a lookup by id still returns it with its text.
  EXPECT_TRUE(store.get_note("r1", "n1")->deleted);
  EXPECT_NE(store.notes_tool_get("r1", "n1").find("Title: Plan\nPinned: true\nUpdated: "), std::string::npos);
  // Saving under the same id clears the mark. The id is already known, so the log gets the
  // caller's label "updated" and not "created".
  auto back = store.save_note("r1", "n1", "Plan", "again", "ann", "updated");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->deleted);
  std::vector<std::string> changes;
  for (const auto& r : store.note_history("r1", "n1")) changes.push_back(r.change);
  // One entry for each of the seven successful changes, oldest first, including the two that
  // altered nothing: the second pin and the second delete.
  EXPECT_EQ(changes, (std::vector<std::string>{"created", "pinned", "edited", "pinned", "deleted", "deleted", "updated"}));
  // Unlike a deleted note, an id that was never saved is refused.
  EXPECT_EQ(store.delete_note("r1", "zz", "a").error().message, "note 'zz' not found");
  EXPECT_EQ(store.set_note_pinned("r1", "zz", true, "a").error().message, "note 'zz' not found");

  // The file's member names are the notes' ids; the log is one compact line per change.
  auto file = core::json::parse(read_file(store.notes_path("r1")));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["n1"]["id"], "n1");
  const std::string log = read_file(store.note_revisions_path("r1"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7);
  // A space after a member's colon would mean the log was written in the spaced form.
  EXPECT_EQ(log.find("\": "), std::string::npos);
}

TEST_F(OfficeTest, NoteToolTextsAndLogLines) {
  GroupStore store(dir());
  // The two bodies stand on either side of the preview limit: 120 characters are shown whole, 121
  // are cut to 120 and get "…".
  const std::string c120(120, 'x'), c121(121, 'y');
  std::string wide;
  // "é" takes two bytes, so this body has 240 bytes but 120 characters. It must appear whole,
  // which shows that the limit counts characters and cannot split one.
  for (int i = 0; i < 120; ++i) wide += "é";
  ASSERT_TRUE(store.save_note("r1", "a", "Exact", c120, "u", "updated"));
  ASSERT_TRUE(store.save_note("r1", "b", "Long", c121, "u", "updated"));
  ASSERT_TRUE(store.save_note("r1", "c", "", wide, "u", "updated"));
  // "a" is the oldest of the three, so it comes first in the list purely through its pin.
  ASSERT_TRUE(store.set_note_pinned("r1", "a", true, "u"));
  const std::string list = store.notes_tool_list("r1");
  // Pinned first, then newest first.
  EXPECT_EQ(list, "[a] 📌 Exact — " + c120 + "\n[c]    (untitled) — " + wide + "\n[b]    Long — " +
                      c121.substr(0, 120) + "…\n");
  // "(untitled)" is put in for the list alone; the stored title stays empty.
  EXPECT_EQ(store.get_note("r1", "c")->title, "");

  // CRLF lines read like LF lines; a garbled line hides nothing after it.
  std::string log = read_file(store.note_revisions_path("r1"));
  std::string crlf;
  for (char ch : log) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The position just after the first revision. The garbled line and a blank one go in there,
  // ahead of the revisions of "b" and "c" and the pin of "a".
  const size_t second = crlf.find("\r\n") + 2;
  crlf.insert(second, "{garbled\r\n\r\n");
  write_file(store.note_revisions_path("r1"), crlf);
  // "a" has its creation and its pin, one on each side of the garbled line. A reader that stopped
  // at the damage would find one for "a" and none for "b".
  EXPECT_EQ(store.note_history("r1", "a").size(), 2u);
  EXPECT_EQ(store.note_history("r1", "b").size(), 1u);

  // A room id that is no plain name writes nothing anywhere.
  auto ghost = store.save_note("../evil", "n", "t", "c", "u", "updated");
  // The save still returns a note, so its success does not prove that anything reached the disk.
  // The two checks below look where "../evil" would lead from the rooms folder.
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(fs::exists(dir() / "config" / "evil.notes.json"));
  EXPECT_FALSE(fs::exists(rooms() / "../evil.notes.revisions.jsonl"));
}

TEST_F(OfficeTest, BoardOrderAndPriorities) {
  InZone zone("Europe/Berlin");
  GroupStore store(dir());
  // A fixed clock of 10:00 in Berlin decides what counts as overdue below.
  store.set_clock([] { return at("2026-08-21T08:00:00Z"); });
  std::map<std::string, OfficeTask> tasks;
  auto put = [&](OfficeTask t) { tasks[t.id] = t; };
  OfficeTask tomorrow = task("t1", "r1", "due tomorrow");
  tomorrow.due = "2026-08-22T10:00";
  put(tomorrow);
  OfficeTask urgent = task("t2", "r1", "urgent");
  urgent.priority = "urgent";
  put(urgent);
  put(task("t3", "r1", "normal"));
  OfficeTask done_today = task("t4", "r1", "done today");
  done_today.status = "done";
  done_today.updated_at = "2026-08-21T07:00:00+00:00";
  put(done_today);
  OfficeTask done_yesterday = done_today;
  done_yesterday.id = "t5";
  done_yesterday.updated_at = "2026-08-20T07:00:00+00:00";
  put(done_yesterday);
  store.save_tasks("r1", tasks);
  // Open tasks come before done ones. Among the open, a due date outranks even "urgent" without
  // one, then priority decides; among the done, the latest change comes first.
  EXPECT_EQ(ids(store.list_tasks("r1")), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));

  // The same instant in two offsets ties; the urgent one wins, "Urgent" ranks like "low".
  tasks.clear();
  // All four fall due at 08:00 UTC: 10:00 at +02:00 and 12:00 at +04:00 are that same instant.
  // Priority has to decide, and "d" keeps the default one.
  OfficeTask a = task("a", "r1", "a"), b = task("b", "r1", "b"), c = task("c", "r1", "c"), d = task("d", "r1", "d");
  a.due = "2026-08-22T10:00:00+02:00";
  a.priority = "low";
  b.due = "2026-08-22T08:00:00Z";
  b.priority = "urgent";
  c.due = "2026-08-22T12:00:00+04:00";
  c.priority = "Urgent";
  d.due = "2026-08-22T08:00:00+00:00";
  put(a), put(b), put(c), put(d);
  store.save_tasks("r1", tasks);
  auto order = ids(store.list_tasks("r1"));
  // Sorting the due texts instead of the instants would put "d" first, since '+' sorts before 'Z'.
  // The order of "a" and "c" after these two is left open.
  EXPECT_EQ(order[0], "b");
  EXPECT_EQ(order[1], "d");

  // The JSON view marks overdue only open tasks whose due instant has passed.
  OfficeTask late = task("x", "gone", "late");
  late.due = "2026-08-21";  // local midnight, passed at 10:00 local
  Json v = groups::office::task_json(store, late);
  EXPECT_EQ(v["overdue"], true);
  // No room "gone" was saved, and the view then shows the id itself.
  EXPECT_EQ(v["group"], "gone");
  late.status = "done";
  EXPECT_EQ(groups::office::task_json(store, late)["overdue"], false);
}

TEST_F(OfficeTest, SavingTasksAndEvents) {
  GroupStore store(dir());
  OfficeTask t = task("t1", "r1", "  Write  ");
  // The creator of a new task is taken from updated_by, so this value must not survive the save.
  t.created_by = "ignored";
  t.updated_by = "ann";
  auto saved = store.save_task("r1", t);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title, "Write");
  EXPECT_EQ(saved->created_by, "ann");
  EXPECT_EQ(saved->created_at, saved->updated_at);
  // The title is trimmed before it is checked, so spaces alone count as no title.
  EXPECT_EQ(store.save_task("r1", task("t2", "r1", "   ")).error().message, "task title is required");
  EXPECT_EQ(store.delete_task("r1", "nope").error().message, "task 'nope' not found");

  OfficeEvent e;
  e.id = "e1";
  e.group_id = "r1";
  e.title = "Meet";
  e.start = "2026-08-21T10:00";
  // Just the start is checked; an end that is no time at all does not stop the save.
  e.end = "whenever";
  ASSERT_TRUE(store.save_event("r1", e));
  EXPECT_EQ(store.get_event("r1", "e1")->start, "2026-08-21T10:00");
  // A space in place of the "T" is refused, although it still looks like a date and time.
  e.start = "2026-08-21 10:00";
  EXPECT_EQ(store.save_event("r1", e).error().message, "event start must be a date/datetime like 2026-08-21T10:00");

  // One bad task makes the board read empty; the next save keeps the damaged file aside.
  const std::string bad = R"({"ok": {"id": "ok", "group_id": "r2", "title": "fine"}, "bad": {"id": "bad", "group_id": "r2"}})";
  write_file(store.tasks_path("r2"), bad);
  EXPECT_TRUE(store.list_tasks("r2").empty());
  EXPECT_FALSE(store.get_task("r2", "ok"));
  ASSERT_TRUE(store.save_task("r2", task("new", "r2", "new")));
  bool kept = false;
  // The copy's name ends in a part the test cannot know, so the folder is searched for either form
  // of the prefix and the content is compared.
  for (const auto& entry : fs::directory_iterator(rooms()))
    if (entry.path().filename().string().starts_with("r2.tasks.json.corrupt-") ||
        entry.path().filename().string().starts_with("r2.tasks.corrupt-"))
      kept = read_file(entry.path()) == bad;
  EXPECT_TRUE(kept);
  // The new board starts from empty: "ok" is not carried over and can be found just in the file
  // kept aside.
  EXPECT_EQ(ids(store.list_tasks("r2")), (std::vector<std::string>{"new"}));
}

TEST_F(OfficeTest, TimesReadInTheLocalZone) {
  struct Case {
    const char* zone;
    const char* text;
    const char* utc;  // nullptr: does not read
  };
  // A time without an offset is read in the local zone: Berlin is two hours ahead of UTC in August
  // and one in January, so 2026-01-10 begins at 23:00 UTC the day before. A local time that the
  // clock change skips or repeats is not read, since it names no single instant. Tehran's offset
  // is 3:30 in 2026 and 4:30 in the summer of 2021, so 12:00 there is 07:30 UTC.
  const Case cases[] = {
      {"Europe/Berlin", "2026-08-21T10:00", "2026-08-21T08:00:00Z"},
      {"Europe/Berlin", "2026-08-21T10:00:30", "2026-08-21T08:00:30Z"},
      {"Europe/Berlin", "2026-01-10", "2026-01-09T23:00:00Z"},
      {"Europe/Berlin", " 2026-08-21T10:00:00+02:00 ", "2026-08-21T08:00:00Z"},
      {"Europe/Berlin", "2026-03-29T02:30", nullptr},  // spring gap
      {"Europe/Berlin", "2026-10-25T02:30", nullptr},  // autumn fold
      {"Europe/Berlin", "2026-10-25T03:30", "2026-10-25T02:30:00Z"},
      {"Europe/Berlin", "2026-08-21 10:00", nullptr},
      {"Europe/Berlin", "2026-08-21T10:00:00.5", nullptr},
      {"Europe/Berlin", "2026-08-21T10:00+02:00", nullptr},
      {"Asia/Tehran", "2026-08-21T10:00", "2026-08-21T06:30:00Z"},
      {"Asia/Tehran", "2021-03-22T00:30", nullptr},  // spring gap at midnight
      {"Asia/Tehran", "2021-09-21T23:30", nullptr},  // autumn fold before midnight
      {"Asia/Tehran", "2021-06-01T12:00", "2021-06-01T07:30:00Z"},
  };
  for (const auto& c : cases) {
    // The zone object lives for one turn of the loop, so each case is read in its own zone.
    InZone zone(c.zone);
    auto got = groups::office::parse_when(c.text);
    if (!c.utc) {
      EXPECT_FALSE(got) << c.zone << " " << c.text;
    } else {
      ASSERT_TRUE(got) << c.zone << " " << c.text;
      EXPECT_EQ(*got, at(c.utc)) << c.zone << " " << c.text;
    }
  }
  InZone zone("Asia/Tehran");
  // 22:00 UTC is 01:30 the next morning in Tehran, so the local date is a day later than the one
  // written.
  EXPECT_EQ(groups::office::local_date_of("2026-08-21T22:00:00Z"), "2026-08-22");
  // Text that is no time gives the date it begins with.
  EXPECT_EQ(groups::office::local_date_of("2026-08-21 party"), "2026-08-21");
}

TEST_F(OfficeTest, EventsOfTheLastHourAndOfADay) {
  InZone zone("Europe/Berlin");
  GroupStore store(dir());
  const Clock::time_point now = at("2026-08-21T08:00:00Z");
  store.set_clock([now] { return now; });
  std::map<std::string, OfficeEvent> events;
  // The id doubles as the title, and the start is stored just as given, readable or not.
  auto add = [&](const std::string& id, const std::string& start) {
    OfficeEvent e;
    e.id = id;
    e.group_id = "r1";
    e.title = id;
    e.start = start;
    events[id] = e;
  };
  add("m59", "2026-08-21T07:01:00Z");
  add("m61", "2026-08-21T06:59:00Z");
  add("date", "2026-08-21");
  add("word", "2026-08-21 party");
  add("later", "2026-08-21T12:00");
  store.save_events("r1", events);
  std::vector<std::string> got;
  for (const auto& e : store.list_events("r1", std::nullopt)) got.push_back(e.id);
  // Without a day the list begins one hour before now: 59 minutes ago stays, 61 minutes ago goes.
  // A bare date means local midnight, ten hours back, so it goes too. A start that cannot be read
  // has no age and is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"word", "m59", "later"}));
  got.clear();
  for (const auto& e : store.list_events("r1", std::string("2026-08-21"))) got.push_back(e.id);
  // Asking for a day ignores the clock and returns what starts on that local date, past or not,
  // including the unreadable start that begins with it.
  EXPECT_EQ(got, (std::vector<std::string>{"date", "word", "m61", "m59", "later"}));
}

// The zone is set as the fixture is constructed, ahead of SetUp(), so the store and its fixed
// clock are used in Berlin time from the start. The store is optional so that SetUp() can build it
// after the base class has run.
class DigestTest : public OfficeTest {
 protected:
  void SetUp() override {
    OfficeTest::SetUp();
    store_.emplace(dir());
    store_->set_clock([] { return at("2026-08-21T08:00:00Z"); });  // 10:00 in Berlin
  }
  GroupStore& store() { return *store_; }
  InZone zone_{"Europe/Berlin"};
  std::optional<GroupStore> store_;
};

TEST_F(DigestTest, EmptyDigestIsTwoLines) {
  // The schedule and the open tasks each keep a line when empty, but the section for finished work
  // is left out. There is no closing line feed.
  EXPECT_EQ(store().compose_digest("(all rooms)"),
            "📅 Today's schedule: nothing booked.\n📋 Open tasks: none — the board is clear.");
}

TEST_F(DigestTest, ScheduleOpenAndDoneTasks) {
  room(store(), "home", "Office", "2026-01-01T00:00:00+00:00");
  room(store(), "sales", "Sales", "2026-01-02T00:00:00+00:00");
  std::map<std::string, OfficeEvent> events;
  // One object is changed and copied into the map three times, so "e2" and "e3" share the title,
  // place and participants of "e1" and differ in id and start.
  OfficeEvent e;
  e.id = "e1";
  e.group_id = "sales";
  e.title = "Standup";
  e.start = "2026-08-21T09:30";  // began 30 minutes ago
  e.location = "Room A";
  e.participants = {"Ann", "Bob"};
  events["e1"] = e;
  e.id = "e2";
  // More than an hour has passed since this start, so today's schedule leaves it out even though
  // it is today.
  e.start = "2026-08-21T08:00";  // two hours ago
  events["e2"] = e;
  e.id = "e3";
  e.start = "2026-08-22T09:00";  // tomorrow
  events["e3"] = e;
  store().save_events("sales", events);
  OfficeEvent mine;
  mine.id = "h1";
  mine.group_id = "home";
  mine.title = "Review";
  mine.start = "2026-08-21T11:00";
  store().save_events("home", {{"h1", mine}});

  std::map<std::string, OfficeTask> tasks;
  OfficeTask next_week = task("w", "home", "Next week");
  next_week.assignee = "ann";
  next_week.due = "2026-08-28T12:00";
  OfficeTask yesterday = task("y", "sales", "Yesterday");
  yesterday.due = "2026-08-20T12:00";
  OfficeTask urgent = task("u", "sales", "Fire");
  urgent.priority = "urgent";
  OfficeTask odd = task("o", "home", "Odd");
  // A status that is neither open nor done is counted in neither section, which is why "Odd" does
  // not appear and the total is 3.
  odd.status = "waiting";
  OfficeTask d23 = task("d23", "home", "Shipped");
  d23.status = "done";
  d23.result = "v2";
  // 23 hours before the fixed clock, so it counts as done since yesterday. "Old" below was changed
  // 25 hours before and does not.
  d23.updated_at = "2026-08-20T09:00:00+00:00";
  OfficeTask d25 = task("d25", "home", "Old");
  d25.status = "done";
  d25.updated_at = "2026-08-20T07:00:00+00:00";
  OfficeTask dday = task("dday", "home", "Dateonly");
  dday.status = "done";
  // A bare date is not taken as the time of a change, so this task is left out even though the
  // date is today's.
  dday.updated_at = "2026-08-21";
  for (auto* t : {&next_week, &odd, &d23, &d25, &dday}) tasks[t->id] = *t;
  store().save_tasks("home", tasks);
  store().save_tasks("sales", {{"y", yesterday}, {"u", urgent}});

  // Rows of the room whose title is passed in carry no room name; those of other rooms do. Events
  // stay grouped by room, so Review at 11:00 precedes the 09:30 Standup. The urgent task is moved
  // to the front, while "Next week" stays ahead of the overdue "Yesterday" because dates do not
  // reorder tasks across rooms.
  EXPECT_EQ(store().compose_digest("Office"),
            "📅 Today's schedule:\n"
            "• 11:00 Review\n"
            "• 09:30 Standup @ Room A — Ann, Bob (Sales)\n"
            "📋 Open tasks: 3 (1 overdue)\n"
            "• 🔴 Fire → unassigned [Sales]\n"
            "• Next week → ann (due 2026-08-28)\n"
            "• Yesterday → unassigned ⚠️ overdue 2026-08-20 [Sales]\n"
            "✅ Done since yesterday:\n"
            "• Shipped — v2");
}

TEST_F(DigestTest, EightOpenTasksShowSix) {
  room(store(), "home", "Office", "2026-01-01T00:00:00+00:00");
  std::map<std::string, OfficeTask> tasks;
  for (int i = 0; i < 8; ++i) {
    OfficeTask t = task("t" + std::to_string(i), "home", "Task " + std::to_string(i));
    // The due dates run from 2026-09-01 to 2026-09-08, which fixes the order of the tasks. The
    // written "0" suits single-digit days.
    t.due = "2026-09-0" + std::to_string(i + 1);
    tasks[t.id] = t;
  }
  store().save_tasks("home", tasks);
  const std::string digest = store().compose_digest("(all rooms)");
  // The line ends right after the count: with nothing overdue the bracketed part is dropped.
  EXPECT_NE(digest.find("📋 Open tasks: 8\n"), std::string::npos) << digest;
  // Six rows, Task 0 to Task 5, then the remainder 8 - 6 = 2. The rows name their room because
  // "(all rooms)" is no room's title.
  EXPECT_NE(digest.find("• Task 5 → unassigned (due 2026-09-06) [Office]\n• …and 2 more"), std::string::npos)
      << digest;
  EXPECT_EQ(digest.find("Task 6"), std::string::npos);
}

class ArchiveTest : public OfficeTest {
 protected:
  void SetUp() override {
    OfficeTest::SetUp();
    workspace_ = dir() / "work";
    fs::create_directories(workspace_);
    store_.emplace(dir());
    // Stands in for the workspace list: "ws1" has a real folder, "empty" is known but has a blank
    // folder, and other ids are unknown. The archive must refuse the last two alike.
    store_->set_workspace_folder([this](const std::string& id) -> std::optional<std::string> {
      if (id == "ws1") return workspace_.string();
      if (id == "empty") return std::string();
      return std::nullopt;
    });
  }
  GroupStore& store() { return *store_; }
  // The archive files by local month, so the expected folder is worked out the same way, for
  // example "2026-08".
  fs::path month() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m", &tm);
    return buf;
  }
  // Archiving moves the file away, so a test calls this again before each further attempt with the
  // same name.
  fs::path source(const std::string& name, const std::string& text = "data") {
    write_file(workspace_ / name, text);
    return workspace_ / name;
  }
  fs::path workspace_;
  std::optional<GroupStore> store_;
};

TEST_F(ArchiveTest, FreeNamesAndCategories) {
  for (int i = 0; i < 3; ++i) {
    // The content differs in each round, which lets the checks below prove that a later file did
    // not overwrite an earlier one.
    source("report.pdf", "r" + std::to_string(i));
    auto done = store().archive_file("ws1", "report.pdf", "docs", std::nullopt, "me");
    ASSERT_TRUE(done) << done.error().message;
  }
  const fs::path docs = workspace_ / "archive" / "docs" / month();
  EXPECT_EQ(read_file(docs / "report.pdf"), "r0");
  // The number goes between the stem and the extension and starts at 1 for the second file.
  EXPECT_EQ(read_file(docs / "report - 1.pdf"), "r1");
  EXPECT_EQ(read_file(docs / "report - 2.pdf"), "r2");
  // Neither name has an extension: the leading dot of ".env" belongs to the stem, so the number
  // goes at the end. These sources are given as absolute paths, which work as well as relative
  // ones.
  for (const char* name : {"notes", "notes", ".env", ".env"}) {
    source(name);
    ASSERT_TRUE(store().archive_file("ws1", (workspace_ / name).string(), "docs", std::nullopt, "me"));
  }
  EXPECT_TRUE(fs::exists(docs / "notes - 1"));
  EXPECT_TRUE(fs::exists(docs / ".env - 1"));
  EXPECT_FALSE(fs::exists(workspace_ / "notes"));

  struct Case {
    const char* category;
    fs::path folder;
  };
  // A category is split at slashes, its parts are trimmed and blank ones dropped, so "/ a/b /"
  // becomes a/b. If nothing is left, or if any part is "..", the whole category becomes "misc";
  // for "x/../y" the usable parts are not kept.
  const Case cases[] = {{"/ a/b /", fs::path("a") / "b"}, {"..", "misc"}, {"//", "misc"}, {"x/../y", "misc"}, {"  ", "misc"}};
  for (const auto& c : cases) {
    source("f.txt");
    auto done = store().archive_file("ws1", "f.txt", c.category, std::nullopt, "me");
    ASSERT_TRUE(done) << c.category;
    const fs::path folder = workspace_ / "archive" / c.folder / month();
    EXPECT_TRUE(fs::exists(folder / "f.txt")) << c.category;
    // The compared text stops before the extension because four cases share "misc": the first is
    // filed as "f.txt" and the following ones get a number after the "f".
    EXPECT_TRUE(done->starts_with("🗄️ Archived `" + c.folder.string() + "` → `" + (folder / "f").string())) << *done;
  }
}

TEST_F(ArchiveTest, RefusalsAndTheRoomsWorkspace) {
  source("a.txt");
  EXPECT_EQ(store().archive_file("ws1", "  ", "c", std::nullopt, "me").error().message, "source path is required");
  // A blank workspace id with no room to fall back on leaves the archive without a folder.
  const std::string no_ws = store().archive_file(" ", "a.txt", "c", std::nullopt, "me").error().message;
  EXPECT_TRUE(no_ws.starts_with("archive needs a workspace"));
  EXPECT_TRUE(store().archive_file("empty", "a.txt", "c", std::nullopt, "me").error().message.starts_with("archive needs"));
  // The message gives the full path, which shows that the relative name was looked up in the
  // workspace.
  EXPECT_EQ(store().archive_file("ws1", "missing.txt", "c", std::nullopt, "me").error().message,
            "file not found: " + (workspace_ / "missing.txt").string());
  EXPECT_EQ(store().archive_file("ws1", "archive", "c", std::nullopt, "me").error().message.substr(0, 16), "file not found: ");
  room(store(), "r1", "Room", "2026-01-01T00:00:00+00:00", "ws1");
  // An unknown non-blank id fails even though the room has a workspace.
  EXPECT_TRUE(store().archive_file("other", "a.txt", "c", std::string("r1"), "me").error().message.starts_with("archive needs"));
  // After these refusals the source is still in its place.
  EXPECT_TRUE(fs::exists(workspace_ / "a.txt"));
  // A blank workspace id falls back to the room's own workspace. This call just works out the
  // path; the file moves with the next one.
  EXPECT_EQ(store().archive_source("", "a.txt", std::string("r1")), workspace_ / "a.txt");
  ASSERT_TRUE(store().archive_file("", "a.txt", "c", std::string("r1"), "me"));
  EXPECT_FALSE(fs::exists(workspace_ / "a.txt"));
}

TEST_F(ArchiveTest, IndexNoteRows) {
  // A deleted note of that title is not reused; a live one gains a line feed before its row.
  ASSERT_TRUE(store().save_note("r1", "old", "File archive", "gone", "u", "updated"));
  ASSERT_TRUE(store().delete_note("r1", "old", "u").ok());
  // The body does not end in a line feed, so the archive has to add one, or its row would run on
  // from "earlier row".
  ASSERT_TRUE(store().save_note("r1", "idx", "File archive", "earlier row", "u", "updated"));
  source("one.pdf");
  ASSERT_TRUE(store().archive_file("ws1", "one.pdf", "bills", std::string("r1"), "interaction:archive"));
  auto note = store().get_note("r1", "idx");
  ASSERT_TRUE(note);
  // A row is local-looking date and time, category, file name and target path, parted by bars and
  // an arrow and closed with a line feed. The group captures the target for the next check.
  const std::regex row(R"(earlier row\n\d{4}-\d\d-\d\d \d\d:\d\d \| bills \| one\.pdf → (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(note->content, m, row)) << note->content;
  EXPECT_EQ(m[1].str(), (workspace_ / "archive" / "bills" / month() / "one.pdf").string());
  // The name passed to the archive is recorded as the note's last editor.
  EXPECT_EQ(note->updated_by, "interaction:archive");
  EXPECT_EQ(store().get_note("r1", "old")->content, "gone");
  // A room without an index note gets a new one.
  source("two.pdf");
  // Room "r2" was never saved; the index note is kept under its id all the same.
  ASSERT_TRUE(store().archive_file("ws1", "two.pdf", "bills", std::string("r2"), "me"));
  auto notes = store().list_notes("r2");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "File archive");
  // The row starts with the current time, so just the part after it is compared.
  EXPECT_TRUE(notes[0].content.ends_with(" | bills | two.pdf → " +
                                         (workspace_ / "archive" / "bills" / month() / "two.pdf").string() + "\n"));
}

// A source on another file system is copied, and a copy cut short leaves nothing behind.
TEST_F(ArchiveTest, CopyAcrossFileSystems) {
  struct stat shm {}, work {};
  // The device numbers tell whether the two folders share a file system. If they do, the move
  // would not need a copy and the test would prove nothing.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(workspace_.c_str(), &work) != 0 || shm.st_dev == work.st_dev)
    GTEST_SKIP() << "/dev/shm is not another file system here";
  // The process id keeps runs at the same time from using one another's file.
  const fs::path src = fs::path("/dev/shm") / ("tolvane-archive-" + std::to_string(::getpid()));
  // Far larger than the 4096-byte limit set below, so the copy is sure to break off partway.
  write_file(src, std::string(200000, 'z'));
  // Removes the source however the test ends. The error_code form is used because a destructor
  // must not throw.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{src};
  const fs::path folder = workspace_ / "archive" / "big" / month();

  // In a child limited to 4096-byte files the copy fails; the partial target is removed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and that is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = store().archive_file("ws1", src.string(), "big", std::nullopt, "me");
    // A failed expectation in the child would not reach the parent's test result, so the checks
    // are folded into one exit code. Leaving through _exit skips destructors, so the child's copy
    // of cleanup does not delete the source that the parent still needs.
    const bool ok = !r && r.error().message.starts_with("cannot copy into archive: ") && fs::exists(src) &&
                    !fs::exists(folder / fs::path(src).filename());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning just when the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(folder / src.filename()));

  // The same call without the limit: the copy completes, and then the source is removed.
  auto done = store().archive_file("ws1", src.string(), "big", std::nullopt, "me");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(fs::exists(src));
  // The full size shows that the target is the whole file and not a remainder of the failed
  // attempt.
  EXPECT_EQ(fs::file_size(folder / src.filename()), 200000u);
}

}  // namespace
