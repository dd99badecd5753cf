/*
 * Checks how groups with triggers and routines become system workflows, first as documents in
 * memory through generate, then as files through sync. The fixture fills one shared `sources`
 * value, which tests change before the next call, so the order of changes and calls matters. A
 * snapshot of paths and modification times, taken before and after a sync, shows which files were
 * written, kept or removed. The later tests cover foreign files in the folder, ids that hold path
 * parts, and a routines file that cannot be parsed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "routines/routine.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workflows/store.hpp"
#include "workflows/system/system.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace sys = workflows::system;
using core::json::Json;

namespace {

// An omitted label stays empty, which makes the generated workflow name repeat the group title.
groups::types::GroupTrigger trigger(std::string id, std::string kind, Json config, std::string label = "") {
  groups::types::GroupTrigger t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.label = std::move(label);
  t.config = std::move(config);
  return t;
}

// The title reads r.id because `id` has already been moved from at that point. "r1" gives "Daily
// r1", and the workflow is then named "System · Daily r1".
routines::Routine routine(std::string id, std::string cron, std::string workspace = "") {
  routines::Routine r;
  r.id = std::move(id);
  r.title = "Daily " + r.id;
  r.cron = std::move(cron);
  r.workspace_id = std::move(workspace);
  return r;
}

class SystemWorkflowsTest : public testing_support::DataDirTest {
 protected:
  // Five triggers and three routines yield five workflows. "files", "chat" and "short" count;
  // "num" drops out because its input is a number, "timer" because of its kind, and the routine
  // "blank" because its cron is only spaces.
  void SetUp() override {
    DataDirTest::SetUp();
    groups::types::Group g;
    g.id = "room";
    g.title = "Room";
    // The padding is deliberate input: a group workspace is trimmed to "team", while the routine
    // workspace " ws " below keeps its spaces.
    g.workspace = "  team  ";
    g.triggers = {trigger("files", "fs_input", Json::parse(R"({"input":"inbox","template":"new: ${path}"})"), "Inbox"),
                  trigger("chat", "channel", Json::parse(R"({"channel":"secretary_bot1","mention_only":"yes"})")),
                  trigger("short", "channel", Json::parse(R"({"channel":"secretary"})")),
                  trigger("num", "fs_input", Json::parse(R"({"input":5})")),
                  trigger("timer", "schedule", Json::parse(R"({"cron":"* * * * *"})"))};
    sources.groups = {g};
    sources.routines = {routine("r1", "  0 9 * * *  ", "   "), routine("blank", "   "), routine("r2", "0 1 * * *", " ws ")};
  }

  fs::path wdir() const { return dir() / "config/ai/workflows"; }
  // Every file under the workflows folder with its modification time.
  std::map<std::string, fs::file_time_type> files() const {
    std::map<std::string, fs::file_time_type> out;
    // Iterating a folder that does not exist would throw, so a missing folder counts as no files.
    if (!fs::exists(wdir())) return out;
    // Keys are relative to the workflows folder, as in "team/.published/sys-room-files.json".
    for (const auto& e : fs::recursive_directory_iterator(wdir()))
      if (e.is_regular_file()) out[fs::relative(e.path(), wdir()).string()] = e.last_write_time();
    return out;
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk when
  // this returns.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  sys::Sources sources;
};

}  // namespace

// Results come in source order: the group's triggers first, then the routines. The fixed indexes
// below rely on that.
TEST_F(SystemWorkflowsTest, GeneratedDocuments) {
  auto made = sys::generate(sources);
  // A shorter result must end the test here, since the lines below index up to made[4].
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0].first, "team");
  const wf::Workflow& files = made[0].second;
  EXPECT_EQ(files.id, "sys-room-files");
  EXPECT_EQ(files.name, "System · Room · Inbox");
  EXPECT_TRUE(files.active);
  EXPECT_TRUE(files.meta.system);
  EXPECT_EQ(files.meta.trigger, "files");
  // Comparing the compact text fixes the order of the members as well as their values.
  EXPECT_EQ(core::json::dump_compact(files.nodes[0].extra), R"({"fs_input":"inbox"})");
  EXPECT_EQ(core::json::dump_compact(files.nodes[1].extra), R"({"group":"room","role":"trigger","template":"new: ${path}"})");
  EXPECT_EQ(files.nodes[1].label, "→ Room");
  EXPECT_EQ(files.edges[0].to, "post");

  const wf::Workflow& chat = made[1].second;
  EXPECT_EQ(chat.name, "System · Room · Room");  // an empty label repeats the title
  EXPECT_EQ(chat.nodes[0].label, "");
  // The string "yes" is not a boolean, so mention_only comes out as false.
  EXPECT_EQ(core::json::dump_compact(chat.nodes[0].extra), R"({"channel":"secretary_bot1","mention_only":false})");
  // "secretary_bot1" has 14 bytes, which is long enough for filtered to be true.
  EXPECT_EQ(core::json::dump_compact(chat.nodes[1].extra),
            R"({"group":"room","role":"channel","filtered":true,"template":"${text}"})");
  EXPECT_EQ(made[2].second.nodes[1].extra["filtered"], false);  // "secretary" is under 10 bytes

  EXPECT_EQ(made[3].first, "default");  // a routine workspace of spaces
  EXPECT_EQ(made[3].second.id, "sys-routine-r1");
  EXPECT_EQ(made[3].second.nodes[0].extra["cron"], "0 9 * * *");
  EXPECT_EQ(made[3].second.nodes[1].kind, "act.routine");
  EXPECT_EQ(made[4].first, " ws ");  // a routine workspace is used untrimmed

  // A switched-off group and a panicked routine both mark their workflows as disabled. Only the
  // untouched routine r2 may remain enabled.
  sources.groups[0].enabled = false;
  sources.routines[0].panicked = true;
  for (const auto& [workspace, w] : sys::generate(sources))
    EXPECT_EQ(w.disabled, w.id != "sys-routine-r2") << w.id;
}

// Sync has to be idempotent: with unchanged sources neither a modification time nor a published
// version may move.
TEST_F(SystemWorkflowsTest, SecondSyncWritesNothing) {
  sys::sync(dir(), sources);
  auto first = files();
  ASSERT_EQ(first.size(), 10u);  // five drafts, five published copies
  EXPECT_TRUE(first.count("team/sys-room-files.json"));
  EXPECT_TRUE(first.count("team/.published/sys-room-files.json"));
  EXPECT_TRUE(first.count(" ws /.published/sys-routine-r2.json"));
  auto published = wf::WorkflowStore(dir()).get_published("team", "sys-room-chat");
  ASSERT_TRUE(published);
  sys::sync(dir(), sources);
  // Map equality covers paths and times, so an added, removed or rewritten file would fail here.
  EXPECT_EQ(files(), first);
  EXPECT_EQ(wf::WorkflowStore(dir()).get_published("team", "sys-room-chat")->version, published->version);

  // The groups switch off: group workflows go, routine workflows stay.
  sources.groups_enabled = false;
  sys::sync(dir(), sources);
  auto after = files();
  // Two routines are left, each with a draft and a published copy.
  EXPECT_EQ(after.size(), 4u);
  EXPECT_FALSE(after.count("team/sys-room-files.json"));
  // An equal time shows that the remaining routine file was left alone, not deleted and written
  // anew.
  EXPECT_EQ(after["default/sys-routine-r1.json"], first["default/sys-routine-r1.json"]);
}

TEST_F(SystemWorkflowsTest, OtherWritersLose) {
  sys::sync(dir(), sources);
  wf::WorkflowStore store(dir());
  // Taken before the edit, so that the comparison after the sync can show a new publication.
  auto version = store.get_published("default", "sys-routine-r1")->version;
  // A hand-edited system draft is overwritten and republished.
  auto edited = *store.get_draft("default", "sys-routine-r1");
  edited.name = "mine";
  ASSERT_TRUE(store.save_draft("default", edited).ok());
  // A user workflow under the reserved prefix goes; a doubled ".json" stands for its id.
  edited.id = "sys-x";
  ASSERT_TRUE(store.save_draft("default", edited).ok());
  // With the doubled ending removed this name stands for sys-routine-r1, which is still generated,
  // so the file stays. The next one stands for sys-gone, which no source produces, so it is
  // removed. notes.json lacks the "sys-" prefix and is left alone.
  put(wdir() / "default/sys-routine-r1.json.json", "{}");
  put(wdir() / "default/sys-gone.json.json", "{}");
  put(wdir() / "default/notes.json", "{}");
  sys::sync(dir(), sources);
  EXPECT_EQ(store.get_draft("default", "sys-routine-r1")->name, "System · Daily r1");
  EXPECT_NE(store.get_published("default", "sys-routine-r1")->version, version);
  EXPECT_FALSE(fs::exists(wdir() / "default/sys-x.json"));
  EXPECT_TRUE(fs::exists(wdir() / "default/sys-routine-r1.json.json"));
  EXPECT_FALSE(fs::exists(wdir() / "default/sys-gone.json.json"));
  EXPECT_TRUE(fs::exists(wdir() / "default/notes.json"));
}

// Ids and workspaces that cannot name a file generate nothing, so nothing lands outside.
TEST_F(SystemWorkflowsTest, UnsafeIdsGenerateNothing) {
  // Each of the four sources fails on one value: a trigger id, a group workspace, a routine id and
  // a routine workspace that contain "..". The other values are usable.
  groups::types::Group evil;
  evil.id = "g";
  evil.title = "G";
  evil.triggers = {trigger("../../evil", "fs_input", Json::parse(R"({"input":"x"})"))};
  groups::types::Group far;
  far.id = "far";
  far.title = "Far";
  far.workspace = "../x";
  far.triggers = {trigger("t", "fs_input", Json::parse(R"({"input":"x"})"))};
  sys::Sources s;
  s.groups = {evil, far};
  s.routines = {routine("../../../r", "* * * * *"), routine("ok", "* * * * *", "..")};
  EXPECT_TRUE(sys::generate(s).empty());
  sys::sync(dir(), s);
  // With nothing to write, sync does not even create the workflows folder.
  EXPECT_FALSE(fs::exists(wdir()));
  EXPECT_FALSE(fs::exists(dir() / "config/ai/evil.json"));
  EXPECT_FALSE(fs::exists(dir() / "config/ai/workflows/x"));
}

// A routines file that exists but cannot be read keeps the routine workflows as they are.
TEST_F(SystemWorkflowsTest, DamagedRoutinesKeepRoutineWorkflows) {
  sys::sync(dir(), sources);
  auto before = files();
  put(routines::list_path(dir()), "{ broken");
  // A copy keeps the fixture's groups, so that only the routines differ in the next sync.
  sys::Sources damaged = sources;
  damaged.routines = routines::load(dir());
  // Loading a broken file gives an empty list, just like having no routines. The flag set below is
  // what lets sync tell the two apart.
  ASSERT_TRUE(damaged.routines.empty());
  damaged.routines_damaged = stores::is_noted_damaged(routines::list_path(dir()));
  ASSERT_TRUE(damaged.routines_damaged);
  sys::sync(dir(), damaged);
  EXPECT_EQ(files(), before);

  // Routines that are really gone take their workflows with them.
  damaged.routines_damaged = false;
  // The list is as empty as before and only the flag has changed, yet now the routine workflows
  // are removed. Group workflows are unaffected.
  sys::sync(dir(), damaged);
  EXPECT_FALSE(fs::exists(wdir() / "default/sys-routine-r1.json"));
  EXPECT_TRUE(fs::exists(wdir() / "team/sys-room-files.json"));
}
