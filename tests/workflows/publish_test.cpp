/*
 * Publishes one workflow twice through the engine: the first try is refused because its agent node
 * names a staff member nobody has created, the second is accepted once that member exists in the
 * running app's staff store. A separate workflow store over the same directory shows what reached
 * the disk.
 */
#include <gtest/gtest.h>

#include "api/providers/providers.hpp"
#include "app_state/app_state.hpp"
#include "staff/store.hpp"
#include "test_support.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace wf = workflows;

// Publishing names the staff of every company as the vocabulary, refuses with the joined
// problems (writing nothing), and gives a new version id every time.
class WorkflowPublish : public testing_support::DataDirTest {};

TEST_F(WorkflowPublish, StaffOfEveryCompany) {
  auto app = app_state::AppState::new_in_dir(dir());
  wf::Workflow w;
  w.id = "brief";
  wf::Node start;
  start.id = "in";
  start.kind = "start.on_demand";
  start.routes = {"done"};
  wf::Node agent;
  agent.id = "a";
  agent.kind = "act.agent";
  agent.routes = {"done"};
  agent.extra = core::json::Json::object();
  agent.extra["staff"] = "ann";
  w.nodes = {start, agent};

  const wf::WorkflowEngine engine(dir());
  auto refused = engine.publish(*app, "ws", w);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "node 'a' references unknown staff 'ann'");
  EXPECT_FALSE(wf::WorkflowStore(dir()).get_published("ws", "brief"));

  // The cast reaches the concrete store behind the registered interface, so the member lands in
  // the same instance the app's services hand out.
  auto staff = std::dynamic_pointer_cast<staff::StaffStore>(
      app->services.get<api::providers::StaffModels>(api::providers::kStaffService));
  ASSERT_TRUE(staff);
  staff::StaffWriteRequest ann;
  ann.name = "ann";
  // The company differs from the workspace "ws", so the accepted publish shows that the two names
  // need not match.
  ann.company = "acme";
  {
    std::lock_guard g(staff->mutex());
    ASSERT_TRUE(staff->create(ann).ok());
  }
  auto first = engine.publish(*app, "ws", w);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = engine.publish(*app, "ws", w);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(wf::WorkflowStore(dir()).get_published("ws", "brief")->version, *second);
}
