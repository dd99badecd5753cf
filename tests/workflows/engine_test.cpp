/*
 * Drives small workflow graphs through the real engine and checks what each run leaves behind: its
 * run file, wait record, index lines, events and deliveries. A fixture owns the app, an event
 * receiver and a recording plugin, and most tests follow one path: build a graph, run it, read the
 * run file back by id. Runs that pause are continued by resuming them with an outcome, which the
 * engine turns into the route out of the wait node. Reading events consumes them, so tests empty
 * the receiver before the part they measure, while deliveries pile up for the whole test.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app_state/app_state.hpp"
#include "events/bus.hpp"
#include "stores/json_files.hpp"
#include "channel_doubles.hpp"
#include "graph_support.hpp"
#include "test_support.hpp"
#include "tools/channel_seams.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"
#include "workflows/waits.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace eng = workflows::engine;
namespace waits = workflows::waits;
using core::json::Json;

namespace {

using testing_support::EdgeSpec;
using testing_support::graph;
using testing_support::NodeSpec;

// A chain n0 -> n1 -> ... of `count` nodes, the first a start node.
wf::Workflow chain(const std::string& id, size_t count) {
  // Kinds such as "start.schedule" also work in mid-graph, where they act as plain steps that
  // leave by "done". That lets a chain of any length run without agents or outside input.
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (size_t i = 0; i < count; ++i) {
    nodes.emplace_back("n" + std::to_string(i), i == 0 ? "start.on_demand" : "start.schedule", Json());
    // The first node has no predecessor. Skipping it also keeps the unsigned i - 1 from wrapping
    // around.
    if (i) edges.emplace_back("n" + std::to_string(i - 1), "n" + std::to_string(i), "done");
  }
  return graph(id, nodes, edges);
}

// Fixture for engine tests. Each test gets its own app in its own data directory, with the event
// receiver subscribed before any run starts, so no run event is missed.
class EngineTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    events_.emplace(app_->bus().subscribe_global());
    // Reports go out through the process's real connector manager to a recording plugin.
    delivery_ = testing_support::connect_recording_plugin(*app_, {"tg", "a|b", "x"});
    ASSERT_TRUE(delivery_);
  }
  void TearDown() override {
    // The receiver goes before the app whose bus it came from, and the base class cleans up after
    // both.
    events_.reset();
    app_.reset();
    DataDirTest::TearDown();
  }

  // Runs the graph directly, without publishing it, and returns the run id. A run that ends in
  // "error" still yields an id; a failed Result means the run was refused before it began, so
  // tests check the run file's status as well.
  core::Result<std::string> run(const wf::Workflow& w, Json payload = Json::object(),
                                const std::string& trigger = "on_demand", uint64_t depth = 0) {
    return eng::run_workflow(*app_, "ws", w, trigger, std::move(payload), depth);
  }
  wf::WorkflowStore store() const { return wf::WorkflowStore(dir()); }
  // A missing run file is recorded as a failure, and an empty Run comes back so that the caller's
  // later checks can still execute.
  eng::Run run_file(const std::string& workflow_id, const std::string& run_id) const {
    auto r = store().get_run(workflow_id, run_id);
    EXPECT_TRUE(r) << "no run file " << run_id;
    return r ? *r : eng::Run{};
  }
  // Flattens the hops to "node:route" strings, so one comparison covers order, routes and the
  // absence of extra steps.
  static std::vector<std::string> hops(const eng::Run& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hops) out.push_back(h.node + ":" + h.route);
    return out;
  }
  // The global events so far, as "type" with the compact properties.
  std::vector<std::pair<std::string, Json>> drain() {
    // Takes events off the receiver until none is left, so a second call returns just what came
    // after the first.
    std::vector<std::pair<std::string, Json>> out;
    for (;;) {
      auto r = events_->try_recv();
      // Lagging means events were dropped, which would make the counts below meaningless. It fails
      // the test, yet the loop goes on to collect what remains.
      if (r.kind == decltype(r)::Kind::Lagged) ADD_FAILURE() << "the event reader lagged";
      if (r.kind != decltype(r)::Kind::Value) {
        if (r.kind == decltype(r)::Kind::Lagged) continue;
        return out;
      }
      // Other parts of the app share the global bus, so events of other types are dropped here.
      if (r.value->type.starts_with("workflow.run.")) out.emplace_back(r.value->type, r.value->properties);
    }
  }
  // Counts the lines of the append-only run index. A run adds one line when it parks and one when
  // it ends, so a run with one pause leaves 2.
  size_t index_lines(const std::string& workflow_id) const {
    const std::string text = testing_support::read_file(store().runs_dir(workflow_id) / "index.jsonl");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::shared_ptr<app_state::AppState> app_;
  std::optional<core::BroadcastReceiver<events::Event>> events_;
  std::shared_ptr<testing_support::RecordingPluginHost> delivery_;
  // Every delivery so far as channel, peer and text.
  std::vector<std::array<std::string, 3>> sent() const {
    // Copies the full list each time and clears nothing, so counts in a test include deliveries
    // from its earlier blocks.
    std::vector<std::array<std::string, 3>> out;
    for (const auto& d : delivery_->deliveries()) out.push_back({d.channel, d.peer, d.text});
    return out;
  }
};

// Reads the wall clock through the run registry and cancels a conversation the first time.
class CancellingClock : public core::Clock {
 public:
  // Takes the conversation to cancel. The registry is kept weakly here because it will own this
  // clock once set_clock has been called.
  CancellingClock(std::shared_ptr<eng::RunRegistry> reg, std::string channel, std::string peer)
      : reg_(std::move(reg)), channel_(std::move(channel)), peer_(std::move(peer)) {}
  time_point now() const override {
    // The exchange lets the first reading alone cancel, even with several readers. The number of
    // runs hit is kept so a test can tell a cancel that found its run from one that found nothing.
    if (!fired_.exchange(true))
      if (auto reg = reg_.lock()) cancelled_ = reg->cancel_convo(channel_, peer_);
    return std::chrono::steady_clock::now();
  }
  // Never blocks: it reports the predicate's current value, so nothing waiting on this clock can
  // hang a test.
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token, time_point,
                  const std::function<bool()>& pred) override {
    return pred();
  }
  size_t cancelled() const { return cancelled_; }

 private:
  std::weak_ptr<eng::RunRegistry> reg_;  // the registry holds this clock: no cycle
  std::string channel_, peer_;
  // Mutable because now() is const yet has to remember that it fired and what it cancelled.
  mutable std::atomic<bool> fired_{false};
  mutable std::atomic<size_t> cancelled_{0};
};

}  // namespace

TEST_F(EngineTest, WalkTable) {
  {  // Diamond: depth-first, one branch after the other, D once.
    // Both B and C lead to D. B's branch is finished first and takes D along, so when C completes,
    // D is already visited and gets no second hop.
    auto w = graph("diamond", {{"A", "start.on_demand", {}}, {"B", "start.schedule", {}}, {"C", "start.interval", {}},
                              {"D", "start.folder", {}}},
                   {{"A", "B", "done"}, {"A", "C", "done"}, {"B", "D", "done"}, {"C", "D", "done"}});
    auto id = run(w);
    ASSERT_TRUE(id.ok()) << id.error().message;
    const auto r = run_file("diamond", *id);
    EXPECT_EQ(hops(r), (std::vector<std::string>{"A:done", "B:done", "D:done", "C:done"}));
    EXPECT_EQ(r.status, "success");
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.finished_at);
    EXPECT_EQ(r.context["D.result"], "");
  }
  {  // max_steps 0 counts as 100.
    // One node more than the default limit: 100 hops are recorded and the 101st node trips the
    // budget.
    auto w = chain("hundred", 101);
    w.budget.max_steps = 0;
    auto id = run(w);
    ASSERT_TRUE(id.ok());
    const auto r = run_file("hundred", *id);
    EXPECT_EQ(r.hops.size(), 100u);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.error.value_or(""), "max_steps (100) exceeded");
  }
  {  // max_steps 2 and three nodes: two hops, the third fails.
    auto w = chain("two", 3);
    w.budget.max_steps = 2;
    auto id = run(w);
    ASSERT_TRUE(id.ok());
    const auto r = run_file("two", *id);
    EXPECT_EQ(hops(r), (std::vector<std::string>{"n0:done", "n1:done"}));
    EXPECT_EQ(r.error.value_or(""), "max_steps (2) exceeded");
  }
  {  // Depth 5 runs; depth 6 records nothing at all.
    // Discards the events of the blocks above, so the check below looks at these two runs.
    drain();
    EXPECT_TRUE(run(chain("deep", 2), Json::object(), "on_demand", 5).ok());
    auto refused = run(chain("deeper", 2), Json::object(), "on_demand", 6);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "workflow nesting too deep (max 5)");
    // The refusal comes before anything is stored: there is not even a runs directory.
    EXPECT_FALSE(fs::exists(store().runs_dir("deeper")));
    for (const auto& [type, props] : drain()) EXPECT_NE(props["workflow_id"], "deeper") << type;
  }
  {  // No start node: success, no hops, an empty report written and delivered.
    auto w = graph("nostart", {{"x", "route.parallel", {}}});
    // Channel "tg", peer "7". An empty report is still sent, so the delivery below has empty text.
    w.meta.deliver_to = {"tg|7"};
    auto id = run(w);
    ASSERT_TRUE(id.ok());
    const auto r = run_file("nostart", *id);
    EXPECT_EQ(r.status, "success");
    EXPECT_TRUE(r.hops.empty());
    EXPECT_TRUE(fs::exists(store().runs_dir("nostart") / (*id + ".report.md")));
    EXPECT_EQ(store().get_report("nostart", *id), "");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], (std::array<std::string, 3>{"tg", "7", ""}));
  }
}

TEST_F(EngineTest, FailuresReportsAndDeliveries) {
  {  // A failing node leaves no hop, the rest never runs, the report falls back to "result".
    // No staff member "x" exists here, so F fails while executing. It gets no hop and G is never
    // reached.
    auto w = graph("fails", {{"A", "start.on_demand", {}}, {"F", "act.agent", {{"staff", "x"}}}, {"G", "start.schedule", {}}},
                   {{"A", "F", "done"}, {"F", "G", "done"}});
    // The payload seeds the context. With no "report" variable, "result" becomes the report, and
    // as it is an object it is written as compact JSON.
    auto id = run(w, {{"result", {{"n", 1}}}});
    ASSERT_TRUE(id.ok());
    const auto r = run_file("fails", *id);
    EXPECT_EQ(hops(r), std::vector<std::string>{"A:done"});
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.error.value_or(""), "staff 'x' not found");
    EXPECT_EQ(store().get_report("fails", *id), R"({"n":1})");
  }
  {  // Kinds match exactly; unknown ones are no plugin's either.
    // Wrong case, a leading blank and an empty kind: none is normalised, and the message quotes
    // the kind as given.
    for (const char* kind : {"Act.Agent", " act.agent", ""}) {
      auto id = run(graph("odd", {{"A", "start.on_demand", {}}, {"K", kind, {}}}, {{"A", "K", "done"}}));
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(run_file("odd", *id).error.value_or(""), "unknown node kind '" + std::string(kind) + "'");
    }
  }
  {  // An empty "report" skips "result" for the last hop's output; deliver_to splits at the last "|".
    auto w = graph("report", {{"A", "start.on_demand", {}}, {"P", "route.parallel", {}}}, {{"A", "P", "done"}});
    // "a|b|c" gives channel "a|b" and peer "c". "nobar" has no separator and is skipped, while
    // "x|" is valid with an empty peer, so three entries make two deliveries.
    w.meta.deliver_to = {"a|b|c", "nobar", "x|"};
    auto id = run(w, {{"report", ""}, {"result", "not this"}});
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(store().get_report("report", *id), "parallel");
    const auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::array<std::string, 3>{"a|b", "c", "parallel"}));
    EXPECT_EQ(out[1], (std::array<std::string, 3>{"x", "", "parallel"}));
    const auto r = run_file("report", *id);
    EXPECT_EQ(r.context["P.result"], "parallel");
    // The fallback affects the report file and the deliveries; the context variable itself stays
    // empty.
    EXPECT_EQ(r.context["report"], "");
  }
  {  // Events of one run, properties in their order.
    drain();
    auto id = run(chain("events", 1), Json::object(), "schedule");
    ASSERT_TRUE(id.ok());
    const auto ev = drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].first, "workflow.run.started");
    // Comparing the dumped text rather than the JSON values pins the order of the properties too.
    EXPECT_EQ(core::json::dump_compact(ev[0].second),
              R"({"workflow_id":"events","run_id":")" + *id + R"(","trigger":"schedule"})");
    EXPECT_EQ(ev[1].first, "workflow.run.finished");
    EXPECT_EQ(core::json::dump_compact(ev[1].second),
              R"({"workflow_id":"events","run_id":")" + *id + R"(","status":"success"})");
  }
}

TEST_F(EngineTest, StartRouteAndWaitKinds) {
  eng::Transcripts transcripts;
  auto bag = eng::ContextBag::seed({{"lang", "fa-IR"}});
  auto w = graph("kinds", {{"c", "route.condition", {{"field", "lang"}, {"pattern", "^fa"}}},
                          {"b1", "start.briefing", Json()},
                          {"b2", "start.briefing", {{"group", "r9"}}},
                          {"b3", "start.briefing", {{"group", 5}}},
                          {"wr", "wait.reply", Json()}});
  // Executes a single node against the shared bag, outside any run: no hops, no registry entry,
  // and edges are not followed. The calls below therefore see what the earlier ones wrote.
  auto exec = [&](const std::string& id) { return eng::ops_execute(*app_, w, *w.find_node(id), bag, transcripts, "ws", 0); };
  // "^fa" matches "fa-IR", so the route is "in". The condition answers through its route alone and
  // stores no result.
  EXPECT_EQ(exec("c").value(), "in");
  EXPECT_EQ(bag.get("c.result"), nullptr);
  // A group must be a string to be used: "r9" is taken as it is, while a missing group (b1) and
  // the number 5 (b3) both fall back to "office".
  EXPECT_EQ(exec("b1").value(), "done");
  EXPECT_EQ(*bag.get("group_title"), "office");
  EXPECT_NE(bag.get("digest")->get<std::string>().find("Open tasks"), std::string::npos);
  EXPECT_EQ(*bag.get("b1.result"), "");
  EXPECT_EQ(exec("b2").value(), "done");
  EXPECT_EQ(*bag.get("group_title"), "r9");
  EXPECT_EQ(exec("b3").value(), "done");
  EXPECT_EQ(*bag.get("group_title"), "office");
  // Snapshot taken to show that the refused wait leaves every variable as it was.
  const Json before = bag.to_json();
  auto refused = exec("wr");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "node 'wr' (wait.reply): waits pause the run — trigger it through run_triggered, not a direct op call");
  EXPECT_EQ(bag.to_json(), before);
  EXPECT_EQ(eng::context_text(bag, "lang"), "fa-IR");
  // A variable that was never set reads as empty text, although bag.get returns a null pointer for
  // it.
  EXPECT_EQ(eng::context_text(bag, "c.result"), "");

  // In a run the condition picks the edge; a parallel node fans out over "done" edges only.
  auto routed = graph("routed",
                      {{"A", "start.on_demand", {}}, {"c", "route.condition", {{"field", "lang"}, {"pattern", "^fa"}}},
                       {"fa", "start.schedule", {}}, {"en", "start.interval", {}}, {"p", "route.parallel", {}},
                       {"x", "start.folder", {}}, {"y", "start.fs_input", {}}, {"z", "start.file_update", {}}},
                      {{"A", "c", "done"}, {"c", "en", "out"}, {"c", "fa", "in"}, {"fa", "p", "done"},
                       {"p", "x", "done"}, {"p", "y", "done"}, {"p", "z", "other"}});
  // "fa" matches, so "c" leaves by "in" even though its "out" edge is listed first. "p" then
  // visits x and y in edge order, and z stays out because its edge is labelled "other".
  auto id = run(routed, {{"lang", "fa"}});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(hops(run_file("routed", *id)),
            (std::vector<std::string>{"A:done", "c:in", "fa:done", "p:done", "x:done", "y:done"}));
}

TEST_F(EngineTest, InteractionsAreRecordedPerNode) {
  auto w = graph("inter", {{"A", "start.on_demand", {}}});
  // Two interactions that differ in their last flag. The one with false leaves no entry at all,
  // while the other is tried and recorded.
  w.nodes[0].interactions = {{"i1", "note", "", Json(), true}, {"i2", "channel", "", Json(), false}};
  auto id = run(w);
  ASSERT_TRUE(id.ok());
  const auto r = run_file("inter", *id);
  // The note cannot be written without a group, yet that failure stays inside the interaction's
  // result and the run succeeds.
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(core::json::dump_compact(r.context["A.interactions"]),
            R"([{"id":"i1","kind":"note","result":{"ok":false,"kind":"note","error":"node 'A' needs a group for the note"}}])");
}

TEST_F(EngineTest, ParkAndResumeOnAReply) {
  // The blank channel setting counts as unset, so the context's channel "tg1" is used; peer has no
  // setting and comes from the context as well. W has no "timeout" edge, which matters for the
  // second run below.
  auto w = graph("reply",
                 {{"A", "start.channel", {}},
                  {"W", "wait.reply", {{"channel", "  "}, {"timeout", "2h"}}},
                  {"R", "start.schedule", {}},
                  {"T", "start.interval", {}}},
                 {{"A", "W", "done"}, {"W", "R", "reply"}, {"W", "T", "done"}});
  drain();
  // Lower bound for started_at, taken before the run exists.
  const std::string before = stores::now_iso();
  auto id = run(w, {{"channel", "tg1"}, {"peer", "42"}, {"text", "hi"}}, "channel_message");
  ASSERT_TRUE(id.ok());
  auto parked = run_file("reply", *id);
  EXPECT_EQ(parked.status, "waiting");
  // The pause is a hop of its own, with the route "wait". The outcome adds a second hop for W on
  // resumption.
  EXPECT_EQ(hops(parked), (std::vector<std::string>{"A:done", "W:wait"}));
  EXPECT_FALSE(parked.finished_at);
  EXPECT_EQ(parked.context["peer"], "42");
  auto rec = waits::load(dir(), *id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->channel, "tg1");
  EXPECT_EQ(rec->peer, "42");
  EXPECT_EQ(rec->pattern, "");
  EXPECT_EQ(rec->wait_kind, "wait.reply");
  EXPECT_EQ(rec->waits_taken, 0u);
  // W is not listed while it is still pending; the record holds the nodes completed before it.
  EXPECT_EQ(rec->visited, std::vector<std::string>{"A"});
  // "2h" is 7200 seconds. The ISO strings sort in time order, so a window of 7000 to 7300 seconds
  // bounds the deadline and leaves room for a slow machine.
  EXPECT_GT(rec->deadline_iso, waits::deadline_iso_from_now(7000));
  EXPECT_LT(rec->deadline_iso, waits::deadline_iso_from_now(7300));
  EXPECT_EQ(rec->started_at, parked.started_at);
  EXPECT_GE(rec->started_at, before);
  // Parking takes the run out of the registry. From here on, the wait record is what keeps it
  // alive.
  EXPECT_FALSE(app_->workflow_runs->is_running(*id));
  EXPECT_EQ(app_->workflow_runs->cancel_convo("tg1", "42"), 0u);  // a parked run cannot be cancelled
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(core::json::dump_compact(ev[1].second),
            R"({"workflow_id":"reply","run_id":")" + *id + R"(","node":"W","deadline":")" + rec->deadline_iso + "\"}");

  // Continues the run on this thread, so its file is final when the call returns. The payload is
  // merged over the saved context: peer changes from "42" to "77".
  eng::resume_waiting_run(*app_, *id, "reply", {{"text", "yes"}, {"peer", "77"}});
  const auto done = run_file("reply", *id);
  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(hops(done), (std::vector<std::string>{"A:done", "W:wait", "W:reply", "R:done"}));
  EXPECT_EQ(done.context["W.result"], "yes");
  EXPECT_EQ(done.context["peer"], "77");  // the reply's fields win
  EXPECT_EQ(done.context["text"], "yes");
  EXPECT_EQ(done.started_at, parked.started_at);
  // Resuming uses up the record, which is what makes a later resumption of the same run a no-op.
  EXPECT_FALSE(waits::load(dir(), *id));
  EXPECT_EQ(index_lines("reply"), 2u);
  // The index has two lines for this run, but the listing folds them into one entry with the
  // latest status.
  const auto listed = store().list_runs("reply");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "success");
  ev = drain();
  // Resuming announces no second start, just the finish.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "workflow.run.finished");

  // A second resumption of the same run finds nothing and does nothing.
  eng::resume_waiting_run(*app_, *id, "timeout", {});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(index_lines("reply"), 2u);

  // A timeout without a "timeout" edge leaves by "done"; without a peer setting and no
  // "peer" variable the record's peer is empty.
  auto id2 = run(w, {{"channel", "tg1"}}, "channel_message");
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(waits::load(dir(), *id2)->peer, "");
  eng::resume_waiting_run(*app_, *id2, "timeout", {});
  const auto timed_out = run_file("reply", *id2);
  // The hop keeps the real outcome "timeout" even though the edge followed was "done". T runs and
  // R, behind "reply", does not.
  EXPECT_EQ(hops(timed_out), (std::vector<std::string>{"A:done", "W:wait", "W:timeout", "T:done"}));
  EXPECT_EQ(timed_out.context["W.result"], "timeout");
}

TEST_F(EngineTest, WaitSettings) {
  // Settings are expanded from the context and trimmed: " ${ch} " becomes "mail" and "u-${who}"
  // becomes "u-x". An explicit channel beats the context's "unused".
  auto w = graph("settings",
                 {{"A", "start.on_demand", {}},
                  {"W", "wait.reply", {{"channel", " ${ch} "}, {"peer", "u-${who}"}, {"pattern", "^(yes|no)"},
                                       {"timeout_secs", nullptr}, {"timeout", 60}}},
                  {"D", "wait.delay", {{"delay", 120}, {"timeout_secs", 10}}},
                  {"E", "wait.delay", Json()}},
                 {{"A", "W", "done"}, {"W", "D", "done"}, {"D", "E", "done"}});
  auto id = run(w, {{"ch", "mail"}, {"who", "x"}, {"channel", "unused"}});
  ASSERT_TRUE(id.ok());
  auto rec = waits::load(dir(), *id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->channel, "mail");
  EXPECT_EQ(rec->peer, "u-x");
  EXPECT_EQ(rec->pattern, "^(yes|no)");
  // timeout_secs is present (null): its default wins over "timeout".
  EXPECT_GT(rec->deadline_iso, waits::deadline_iso_from_now(86000));
  // W is a reply wait, but the outcome given here is "done", so the walk takes the "done" edge and
  // parks again at D.
  eng::resume_waiting_run(*app_, *id, "done", {});
  rec = waits::load(dir(), *id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->wait_kind, "wait.delay");
  EXPECT_EQ(rec->channel, "");
  EXPECT_EQ(rec->peer, "");
  // D's delay of 120 seconds decides the deadline; its timeout_secs of 10 would fall far below
  // this window.
  EXPECT_GT(rec->deadline_iso, waits::deadline_iso_from_now(100));
  EXPECT_LT(rec->deadline_iso, waits::deadline_iso_from_now(140));
  EXPECT_EQ(rec->waits_taken, 1u);
  eng::resume_waiting_run(*app_, *id, "done", {});
  rec = waits::load(dir(), *id);
  ASSERT_TRUE(rec);
  // E has no settings, and the window around 3600 seconds shows a default delay of one hour.
  EXPECT_GT(rec->deadline_iso, waits::deadline_iso_from_now(3500));
  EXPECT_LT(rec->deadline_iso, waits::deadline_iso_from_now(3700));
}

TEST_F(EngineTest, ResumedStepsCountHopsAndNestedRunsResumeAtDepthZero) {
  auto w = graph("steps",
                 {{"A", "start.on_demand", {}}, {"B", "start.schedule", {}}, {"C", "start.interval", {}},
                  {"W", "wait.delay", {}}, {"D", "start.folder", {}}},
                 {{"A", "B", "done"}, {"B", "C", "done"}, {"C", "W", "done"}, {"W", "D", "done"}});
  w.budget.max_steps = 5;
  // Depth 5 is the deepest level accepted, so the reset to 0 on resumption is visible below.
  auto id = run(w, Json::object(), "on_demand", 5);
  ASSERT_TRUE(id.ok());
  // A copy for later: the claim below removes the record from disk, and the test resumes this run
  // a second time.
  const auto saved = waits::load(dir(), *id);
  ASSERT_TRUE(saved);
  {
    auto rec = waits::claim(dir(), *id);
    ASSERT_TRUE(rec);
    // Rebuilds the walk's state without executing D, so the counters can be read before the run
    // goes on.
    eng::Walk resumed = eng::resume_walk(*app_, *rec, "done", {});
    EXPECT_EQ(resumed.steps, 5u);  // three nodes, the pause and the resume
    EXPECT_EQ(resumed.depth, 0u);  // the run was started at depth 5
    EXPECT_EQ(resumed.waits_taken, 1u);
    EXPECT_EQ(resumed.stack, std::vector<std::string>{"D"});
    EXPECT_TRUE(app_->workflow_runs->is_running(*id));
    // The rebuilt walk registered the run as running. It is taken off again here because this walk
    // is abandoned.
    app_->workflow_runs->finish(*id);
  }
  ASSERT_TRUE(waits::save(dir(), *saved).ok());
  // A, B, C, the pause and the resume use up all 5 steps, so D would be the sixth and is refused.
  eng::resume_waiting_run(*app_, *id, "done", {});
  const auto r = run_file("steps", *id);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error.value_or(""), "max_steps (5) exceeded");
  EXPECT_EQ(hops(r), (std::vector<std::string>{"A:done", "B:done", "C:done", "W:wait", "W:done"}));

  // With one step more, the same graph reaches D and succeeds.
  w.budget.max_steps = 6;
  auto id2 = run(w);
  ASSERT_TRUE(id2.ok());
  eng::resume_waiting_run(*app_, *id2, "done", {});
  EXPECT_EQ(run_file("steps", *id2).status, "success");
}

TEST_F(EngineTest, TheTwentyFirstPauseEndsTheRun) {
  // W leads back to itself, so each resumption comes straight to the next pause. A wait node may
  // be entered again although it has been visited.
  auto w = graph("loop", {{"A", "start.on_demand", {}}, {"W", "wait.delay", {{"delay", "1h"}}}},
                 {{"A", "W", "done"}, {"W", "W", "done"}});
  auto id = run(w);
  ASSERT_TRUE(id.ok());
  // The first pause came from run(). These 19 resumptions add pauses 2 to 20, and after resumption
  // i the record counts i waits taken.
  for (int i = 1; i < 20; ++i) {
    eng::resume_waiting_run(*app_, *id, "done", {});
    ASSERT_EQ(run_file("loop", *id).status, "waiting") << i;
    ASSERT_EQ(waits::load(dir(), *id)->waits_taken, static_cast<uint64_t>(i));
  }
  // The twentieth resumption would need pause 21, so the run ends in an error and no record is
  // left.
  eng::resume_waiting_run(*app_, *id, "done", {});
  const auto r = run_file("loop", *id);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error.value_or(""), "max waits (20) exceeded — break the follow-up loop");
  EXPECT_FALSE(waits::load(dir(), *id));
  // 20 lines for the pauses and one for the end.
  EXPECT_EQ(index_lines("loop"), 21u);
}

TEST_F(EngineTest, ANewerMessageCancelsAChannelRunBetweenTwoNodes) {
  // "route.time" gives the run a node that consults the clock, which is where the test's clock
  // gets its chance to cancel.
  auto w = graph("cancel", {{"A", "start.channel", {}}, {"B", "route.time", {}}, {"C", "start.schedule", {}}},
                 {{"A", "B", "done"}, {"B", "C", "in"}});
  {
    auto clock = std::make_shared<CancellingClock>(app_->workflow_runs, "tg1", "42");
    app_->workflow_runs->set_clock(clock);
    auto id = run(w, {{"channel", "tg1"}, {"peer", "42"}}, "channel_message");
    ASSERT_TRUE(id.ok());
    // Exactly one run was bound to the conversation when the clock fired, so the cancel found it.
    EXPECT_EQ(clock->cancelled(), 1u);
    const auto r = run_file("cancel", *id);
    EXPECT_EQ(r.status, "cancelled");
    EXPECT_EQ(r.error.value_or(""), "cancelled by superseding input for this conversation");
    // Cancelling is cooperative: B completes and keeps its hop, and the walk stops before C.
    EXPECT_EQ(hops(r), (std::vector<std::string>{"A:done", "B:in"}));
    EXPECT_FALSE(app_->workflow_runs->is_running(*id));
  }
  {  // A channel given as a number binds nothing: the run cannot be reached.
    // The clock still fires, now for channel "7". The context holds the JSON number 7, which is
    // not bound as the text "7", so nothing is found and the run completes.
    auto clock = std::make_shared<CancellingClock>(app_->workflow_runs, "7", "42");
    app_->workflow_runs->set_clock(clock);
    auto id = run(w, {{"channel", 7}, {"peer", "42"}}, "channel_message");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(clock->cancelled(), 0u);
    EXPECT_EQ(run_file("cancel", *id).status, "success");
  }
}

TEST_F(EngineTest, TriggeredRuns) {
  wf::WorkflowEngine engine(dir());
  auto w = chain("trig", 1);
  // Saving a draft is not enough to run: the engine looks for a published workflow and refuses
  // without leaving a runs directory.
  ASSERT_TRUE(store().save_draft("ws", w).ok());
  auto r = engine.run_triggered(*app_, "ws", "trig", "on_demand", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "workflow 'trig' is not published");
  EXPECT_FALSE(fs::exists(store().runs_dir("trig")));

  ASSERT_TRUE(store().publish("ws", w, {}, {}).ok());
  ASSERT_TRUE(store().set_disabled("ws", "trig", true).ok());
  // Trigger names match exactly, so "ON_DEMAND" in capitals counts as an automatic trigger and is
  // refused too.
  for (const char* trigger : {"schedule", "ON_DEMAND", "channel_message"}) {
    auto refused = engine.run_triggered(*app_, "ws", "trig", trigger, Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "workflow 'trig' is disabled — enable it to run automatic triggers");
  }
  EXPECT_FALSE(fs::exists(store().runs_dir("trig")));
  // Both of these triggers pass although the workflow is still disabled.
  for (const char* trigger : {"on_demand", "group"}) {
    auto ran = engine.run_triggered(*app_, "ws", "trig", trigger, Json::object());
    ASSERT_TRUE(ran.ok()) << trigger;
    EXPECT_EQ(run_file("trig", *ran).status, "success");
    EXPECT_EQ(run_file("trig", *ran).trigger, Json({{"kind", trigger}}));
  }
  // A run that parks returns its id at once.
  auto parks = graph("parks", {{"A", "start.schedule", {}}, {"W", "wait.delay", {}}}, {{"A", "W", "done"}});
  // This graph goes through publish, unlike the ones handed straight to run_workflow, so its nodes
  // declare "done", the route its edge uses.
  for (auto& n : parks.nodes) n.routes = {"done"};
  auto published = store().publish("ws", parks, {}, {});
  ASSERT_TRUE(published.ok()) << published.error().message;
  auto parked = engine.run_triggered(*app_, "ws", "parks", "schedule", Json::object());
  ASSERT_TRUE(parked.ok());
  EXPECT_EQ(run_file("parks", *parked).status, "waiting");
  // Deleting the workflow forgets its parked runs.
  ASSERT_TRUE(store().delete_draft("ws", "parks").ok());
  EXPECT_FALSE(waits::load(dir(), *parked));
}

TEST_F(EngineTest, TwoResumptionsOfOneRunContinueItOnce) {
  // Both outcomes lead to R, so the hop count is the same whichever thread wins.
  auto w = graph("race", {{"A", "start.on_demand", {}}, {"W", "wait.reply", {}}, {"R", "start.schedule", {}}},
                 {{"A", "W", "done"}, {"W", "R", "reply"}, {"W", "R", "timeout"}});
  w.meta.deliver_to = {"tg|1"};
  std::vector<std::string> ids;
  // All runs park first, which puts 100 lines in the index before any resumption.
  for (int i = 0; i < 100; ++i) {
    auto id = run(w);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  drain();
  std::map<std::string, int> finished;
  for (const auto& id : ids) {
    // Releases both threads together, to make them compete for the same wait record.
    std::barrier start(2);
    auto resume = [&](const char* outcome) {
      start.arrive_and_wait();
      eng::resume_waiting_run(*app_, id, outcome, {{"text", "ok"}});
    };
    std::thread reply(resume, "reply");
    std::thread sweeper(resume, "timeout");
    // Both threads are joined before anything is read, so a second continuation would show up in
    // the counts below.
    reply.join();
    sweeper.join();
    for (const auto& [type, props] : drain())
      if (type == "workflow.run.finished") ++finished[props["run_id"].get<std::string>()];
    const auto r = run_file("race", id);
    // A:done, W:wait, W with the winning outcome, and R:done. A run continued twice would have
    // more.
    EXPECT_EQ(r.hops.size(), 4u) << id;
    // The 100 parking lines plus one for each run finished so far. The pointer difference is the
    // run's position: 101 lines after the first, 200 after the last.
    EXPECT_EQ(index_lines("race"), 0u + 100 + (&id - ids.data()) + 1);
  }
  ASSERT_EQ(finished.size(), 100u);
  for (const auto& [id, n] : finished) EXPECT_EQ(n, 1) << id;
  // One delivery per run: parking sends nothing, and the losing thread does not send a second
  // report.
  EXPECT_EQ(sent().size(), 100u);
}

TEST_F(EngineTest, AResumedStackNamingNoNodeEndsThroughTheCommonFinish) {
  auto w = graph("ghost", {{"A", "start.on_demand", {}}, {"W", "wait.delay", {}}}, {{"A", "W", "done"}});
  w.meta.deliver_to = {"tg|9"};
  auto id = run(w, {{"report", "partial"}});
  ASSERT_TRUE(id.ok());
  auto rec = waits::load(dir(), *id);
  ASSERT_TRUE(rec);
  // Puts a node the graph does not have on the saved stack, so the walk fails on the first node it
  // takes after resuming.
  rec->stack = {"ghost"};
  ASSERT_TRUE(waits::save(dir(), *rec).ok());
  drain();
  eng::resume_waiting_run(*app_, *id, "done", {});
  const auto r = run_file("ghost", *id);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error.value_or(""), "node 'ghost' missing from graph");
  EXPECT_EQ(r.context["report"], "partial");
  // Even this failure writes the report, delivers it and publishes one finish event, as a normal
  // end does.
  EXPECT_EQ(store().get_report("ghost", *id), "partial");
  ASSERT_EQ(sent().size(), 1u);
  const auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["status"], "error");
}
