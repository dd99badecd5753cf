/*
 * Starts a manager over a prepared data directory and watches the workflow files it derives from
 * groups and routines. Changes go in through the HTTP API; results are read back from disk, either
 * as plain paths or through a separate store on the same directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manager_fixture.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;

namespace {

class SystemWorkflowsManager : public ManagerWithFakeTest {
 protected:
  fs::path room_draft() const { return dir() / "config/ai/workflows/team/sys-room-chat.json"; }
};

}  // namespace

// The real manager derives the room's channel workflow at start, drops and restores it with
// the groups switch, and derives a workflow for a routine created over the API.
TEST_F(SystemWorkflowsManager, SwitchAndRoutinesRegenerate) {
  // The room must be on disk before the manager starts, since the first check expects its workflow
  // from startup alone.
  fs::create_directories(dir() / "config/groups");
  std::ofstream(dir() / "config/groups/room.json")
      << R"({"id":"room","title":"Room","workspace":"team","triggers":[
             {"id":"chat","kind":"channel","config":{"channel":"tg-main"}}]})";
  start_manager();
  // Startup is polled for the draft; after the API requests below, the files are checked at once.
  ASSERT_TRUE(eventually([&] { return fs::exists(room_draft()); }));
  EXPECT_TRUE(fs::exists(dir() / "config/ai/workflows/team/.published/sys-room-chat.json"));

  send("PATCH", "/api/settings/modules", Json{{"groups_enabled", false}});
  EXPECT_FALSE(fs::exists(room_draft()));
  EXPECT_FALSE(fs::exists(dir() / "config/ai/workflows/team/.published/sys-room-chat.json"));
  send("PATCH", "/api/settings/modules", Json{{"groups_enabled", true}});
  EXPECT_TRUE(fs::exists(room_draft()));

  auto created = send("POST", "/api/routines", Json{{"title", "Standup"}, {"prompt", "sum up"}, {"cron", "0 9 * * 1"}}, 201);
  const std::string id = core::json::parse(created.body).value()["id"];
  workflows::WorkflowStore store(dir());
  auto published = store.get_published("default", "sys-routine-" + id);
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(published);
  EXPECT_EQ(published->doc.nodes[0].extra["cron"], "0 9 * * 1");
  EXPECT_FALSE(published->doc.disabled);

  // Disabling keeps the published workflow and only marks it; deleting the routine removes it.
  send("PATCH", "/api/routines/" + id + "/enabled", Json{{"enabled", false}});
  EXPECT_TRUE(store.get_published("default", "sys-routine-" + id)->doc.disabled);
  send("DELETE", "/api/routines/" + id, std::nullopt);
  EXPECT_FALSE(store.get_published("default", "sys-routine-" + id));
}
