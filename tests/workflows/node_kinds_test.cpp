// The node kinds that reach out of the engine, each run through the real walk: staff turns
// against the fake provider, the web node against loopback page and search servers, channel
// and workspace interfaces through the real connector manager, plugin nodes through the real
// plugin manager and a python plugin service, room posts, the archive, tool servers (the SDK
// test server), routines and sub-workflows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/chat/chat.hpp"
#include "api/state.hpp"
#include "app/workflow_node_host.hpp"
#include "app_state/app_state.hpp"
#include "channel_doubles.hpp"
#include "fake_provider.hpp"
#include "graph_support.hpp"
#include "groups/out.hpp"
#include "mcp/manager.hpp"
#include "plugins/manager.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace eng = workflows::engine;
using core::json::Json;
using testing_support::graph;

namespace {

using Sessions = stores::sessions::SessionStore;

class NodeKindsTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    app::install_workflow_node_host(st_);
    fs::create_directories(dir() / "work");
    ws_ = app_->workspaces.with([&](auto& s) { return s.create_workspace_for("w", (dir() / "work").string(), "default"); }).id;
  }
  void TearDown() override {
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    app_->services.stop_all();
    app_.reset();
    DataDirTest::TearDown();
  }

  // Runs a start node followed by `n` (id "n") and answers the finished run.
  eng::Run run_one(const std::string& kind, Json extra, Json payload = Json::object(), const std::string& id = "w1") {
    return run(graph(id, {{"s", "start.on_demand", {}}, {"n", kind, std::move(extra)}}, {{"s", "n", "done"}}),
               std::move(payload));
  }
  eng::Run run(const wf::Workflow& w, Json payload = Json::object()) {
    auto r = eng::run_workflow(*app_, ws_, w, "on_demand", std::move(payload), 0);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {};
    auto rec = wf::WorkflowStore(dir()).get_run(w.id, *r);
    EXPECT_TRUE(rec);
    return rec ? *rec : eng::Run{};
  }
  static Json result(const eng::Run& r, const std::string& node = "n") {
    return r.context.value(node + ".result", Json());
  }

  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::string ws_;
};

// ---------------------------------------------------------------- agent and task nodes

class AgentNodeTest : public NodeKindsTest {
 protected:
  void SetUp() override {
    NodeKindsTest::SetUp();
    fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
      return testing_support::FakeReply::text("Done.");
    });
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", fake_.base_url(), "k");
      s.add_model(p.id, "m1", "m1");
    });
    ws2_ = app_->workspaces.with([&](auto& s) { return s.create_workspace_for("two", (dir() / "work").string(), "default"); }).id;
    staff::StaffWriteRequest r;
    r.name = "ana";
    r.assignments.push_back({ws2_, "standing task", {}});
    auto made = staff::run::with_store(*app_, [&](staff::StaffStore& s) { return s.create(r); });
    ASSERT_TRUE(made && *made);
  }
  // The session of the node's key and its messages.
  std::optional<models::Session> session_of(const std::string& key) {
    return app_->sessions.with([&](Sessions& s) -> std::optional<models::Session> {
      for (const auto& x : s.list_sessions(""))
        if (x.title == key) return x;
      return std::nullopt;
    });
  }
  std::vector<models::Message> messages(const std::string& sid) {
    return app_->sessions.with([&](Sessions& s) { return s.get_messages(sid); });
  }
  testing_support::FakeProvider fake_;
  std::string ws2_;
};

TEST_F(AgentNodeTest, PromptWorkspaceAndSessionReuse) {
  struct Case {
    std::string node;
    Json extra;
    std::string prompt;
  };
  const std::vector<Case> cases{
      {"t1", {{"staff", "ana"}, {"task", "hello ${who}"}}, "hello bob"},
      {"t2", {{"staff", "ana"}, {"task", "   "}}, "   "},  // blank, yet not empty
      {"t3", {{"staff", "ana"}, {"workspace", " " + ws2_ + " "}}, "standing task"},
      {"t4", {{"staff", "ana"}, {"workspace", 7}}, ""},  // a number: the run's workspace, no assignment
  };
  for (const auto& c : cases) {
    auto r = run(graph("w1", {{"s", "start.on_demand", {}}, {c.node, "act.task", c.extra}}, {{"s", c.node, "done"}}),
                 {{"who", "bob"}});
    EXPECT_EQ(r.status, "success") << c.node << " " << r.error.value_or("");
    EXPECT_EQ(r.context["result"], "Done.") << c.node;
    EXPECT_EQ(r.context[c.node + ".result"], "Done.");
    auto s = session_of("wf:w1:ana:" + c.node);
    ASSERT_TRUE(s) << c.node;
    EXPECT_EQ(s->kind, "workflow");
    EXPECT_EQ(s->workspace_id, c.node == "t3" ? ws2_ : ws_) << c.node;
    auto ms = messages(s->id);
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[0].content, c.prompt) << c.node;
    ASSERT_EQ(r.transcripts.at(c.node).size(), ms.size());
    EXPECT_EQ(r.transcripts.at(c.node)[0]["content"], c.prompt);
  }
  // A second run of t1 continues the same session: its transcript holds both runs.
  const auto first = session_of("wf:w1:ana:t1");
  auto again = run(graph("w1", {{"s", "start.on_demand", {}}, {"t1", "act.agent", {{"staff", "ana"}, {"task", "again"}}}},
                         {{"s", "t1", "done"}}));
  const auto second = session_of("wf:w1:ana:t1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id, first->id);
  const auto& entries = again.transcripts.at("t1");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["content"], "hello bob");
  EXPECT_EQ(entries[2]["content"], "again");
  EXPECT_EQ(entries[3]["role"], "assistant");
}

TEST_F(AgentNodeTest, UnknownStaffAndWorkspaceEndTheRun) {
  auto no_staff = run_one("act.agent", {{"task", "x"}});
  EXPECT_EQ(no_staff.status, "error");
  EXPECT_EQ(no_staff.error, "staff '' not found");
  auto ghost = run_one("act.agent", {{"staff", "ghost"}});
  EXPECT_EQ(ghost.error, "staff 'ghost' not found");
  auto nowhere = run_one("act.agent", {{"staff", "ana"}, {"workspace", "nope"}});
  EXPECT_EQ(nowhere.error, "node 'n' selects unknown workspace 'nope'");
  EXPECT_TRUE(nowhere.transcripts.empty());
  EXPECT_EQ(fake_.requests().size(), 0u);
}

}  // namespace
