// Inbound routing into the engine: a message on a channel routed to a workflow runs the
// published workflow (which parks at its wait node), and a newer message of a conversation
// cancels the workflow runs bound to it through the pacer's hook.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/pacer.hpp"
#include "connectors/routing/routing.hpp"
#include "test_support.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/store.hpp"
#include "workflows/waits.hpp"

namespace fs = std::filesystem;
using core::json::Json;
using namespace std::chrono_literals;

namespace {

class EngineRoutingTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
  }
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
};

}  // namespace

TEST_F(EngineRoutingTest, ARoutedMessageRunsThePublishedWorkflow) {
  workflows::Workflow w;
  w.id = "flow1";
  w.name = "Follow up";
  for (auto [id, kind] : {std::pair{"in", "start.on_demand"}, {"ask", "wait.reply"}}) {
    workflows::Node n;
    n.id = id;
    n.kind = kind;
    n.routes = n.kind == "wait.reply" ? std::vector<std::string>{"reply", "timeout"} : std::vector<std::string>{"done"};
    w.nodes.push_back(n);
  }
  w.edges.push_back({"in", "ask", "done"});
  workflows::WorkflowStore store(dir());
  auto published = store.publish("ws1", w, {}, {});
  ASSERT_TRUE(published.ok()) << published.error().message;

  connectors::Channel c;
  c.id = "wf";
  c.connector = "generic-webhook";
  c.title = "Orders";
  c.workspace = "ws1";
  c.routing = {.mode = "workflow", .workflow = "flow1"};
  auto channels = connectors::manager::of(app_->services);
  channels->with_store([&](auto& s) { s.put(c); });

  connectors::InboundMessage m;
  m.channel_id = "wf";
  m.workspace = "ws1";
  m.peer = "42";
  m.text = "where is my parcel?";
  m.platform_msg_id = "wf:1";
  connectors::routing::dispatch(st_, m);
  // The run goes on a task of its own; it has parked once its run file says so.
  std::vector<Json> runs;
  for (int i = 0; i < 2000 * testing_support::kTimeScale; ++i) {
    runs = store.list_runs("flow1");
    if (runs.size() == 1 && runs[0]["status"] == "waiting") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "waiting");
  const std::string run_id = runs[0]["id"].get<std::string>();
  // The task is done with the run once the run has left the registry.
  for (int i = 0; i < 2000 * testing_support::kTimeScale && app_->workflow_runs->is_running(run_id); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(app_->workflow_runs->is_running(run_id));
  EXPECT_EQ(runs[0]["trigger"], Json({{"kind", "channel_message"}}));
  EXPECT_EQ(runs[0]["context"]["text"], "where is my parcel?");
  auto rec = workflows::waits::load(dir(), run_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->peer, "42");
  EXPECT_EQ(rec->workspace, "ws1");
}

TEST_F(EngineRoutingTest, TheRunningMessagesOfAConversationAreCancelledByTheNextOne) {
  connectors::routing::install_pacer_hooks(st_);
  auto pacer = app_->services.get<connectors::pacer::ConvoPacer>(app_state::service_name::pacer);
  ASSERT_TRUE(pacer);
  auto flag = app_->workflow_runs->register_run("r1");
  app_->workflow_runs->bind("tg1", "42", "r1");
  EXPECT_EQ(pacer->abort_previous("tg1", "42"), (std::pair<bool, size_t>{false, 1}));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(pacer->abort_previous("tg1", "43"), (std::pair<bool, size_t>{false, 0}));
}
