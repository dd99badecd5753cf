/*
 * Exercises the engine's dry run, which walks a workflow and returns one line per visited node in
 * place of doing the work. A fixture supplies a data directory and an application state, and its
 * helpers return either the trace or the refusal message. A trace shows routes but not variables,
 * so tests that care about a variable append a condition node and expect it to answer "in". Later
 * tests cover walking order, the step limit, unknown and plugin kinds, called workflows, and the
 * absence of files and events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "events/bus.hpp"
#include "graph_support.hpp"
#include "plugins/manager.hpp"
#include "test_support.hpp"
#include "workflows/engine/runtime/dry_run.hpp"
#include "workflows/store.hpp"
#include "workflows/system/engine.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
using core::json::Json;
using testing_support::graph;

namespace {

using Lines = std::vector<std::string>;

class DryRunTest : public testing_support::DataDirTest {
 protected:
  // The base class goes first because the application state is created inside its directory.
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
  }
  void TearDown() override {
    // Releases the application state before the base class tears down the directory it was created
    // in.
    app_.reset();
    DataDirTest::TearDown();
  }
  // Builds a new engine for each call and runs in the workspace "ws". Workflows to be called by a
  // test have to be published under that same name to be found.
  core::Result<Lines> dry(const wf::Workflow& w, Json payload = Json::object(), const std::string& trigger = "on_demand") {
    return wf::WorkflowEngine(dir()).dry_run(*app_, "ws", w, trigger, payload);
  }
  // For runs that must succeed. On failure the error message is recorded and an empty trace
  // returned, so the result is not read from a failed call.
  Lines trace(const wf::Workflow& w, Json payload = Json::object()) {
    auto r = dry(w, std::move(payload));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : Lines{};
  }
  // For runs that must fail. An unexpected success is recorded and gives an empty string.
  std::string refusal(const wf::Workflow& w) {
    auto r = dry(w);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().message;
  }
  // Every file under the data directory, to show a dry run leaves it as it was.
  Lines files() const {
    // Each entry joins path and size, so a new, removed or resized file changes the list. Sorting
    // is needed because directory iteration has no fixed order.
    Lines out;
    for (const auto& e : fs::recursive_directory_iterator(dir()))
      if (e.is_regular_file()) out.push_back(e.path().string() + ":" + std::to_string(e.file_size()));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<app_state::AppState> app_;
};

TEST_F(DryRunTest, NoStartNodeGivesAnEmptyTrace) {
  EXPECT_EQ(trace(graph("w", {})), Lines{});
  EXPECT_EQ(trace(graph("w", {{"a", "act.agent", {}}, {"b", "act.notify", {}}}, {{"a", "b", "done"}})), Lines{});
}

// `text` as an RE2 expression matching exactly that text.
std::string exactly(const std::string& text) {
  // Escapes each character that is not a letter or digit, so "[dry]" becomes `^\[dry\]$` and its
  // brackets do not form a character class. Empty text gives `^$`, which matches an unset
  // variable.
  std::string out = "^";
  for (char ch : text) {
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(ch))) out += '\\';
    out += ch;
  }
  return out + "$";
}

// The kind table: each row's line, and the variables it set as a notify template after it
// reads them (seen through a condition on the notify's own result).
TEST_F(DryRunTest, EveryKindSetsItsPlaceholder) {
  // One row checks one node kind: the route it must take and the text its variables must produce.
  struct Case {
    std::string kind;
    Json extra;
    // Serves twice: it is expected in the trace and also labels the edge from "n" to the notify
    // node.
    std::string route;
    // Four slots parted by bars; a variable that is not set leaves its slot empty, so "|||" means
    // that none of them holds text.
    std::string seen;  // "${n.result}|${n.file}|${n.files}|${articles}"
  };
  // Settings that are missing or of the wrong type do not stop a dry run: a staff of 7 or a null
  // `extra` shows as "?". Templates are really rendered, so "to ${who}${nope}!" gives "to bob!"
  // with the unset name left out. Besides the result, act.web also fills `articles`, and the
  // attachments kind fills `file` and an empty list in `files`.
  const std::vector<Case> cases{
      {"act.agent", {{"staff", "ann"}}, "done", "[dry] would run n as ann|||"},
      {"act.task", {{"staff", 7}}, "done", "[dry] would run n as ?|||"},
      {"act.agent", Json(), "done", "[dry] would run n as ?|||"},
      {"act.web", Json(), "done", "[dry] act.web (no side effects in dry-run)|||[dry] act.web"},
      {"act.mcp", Json(), "done", "[dry] act.mcp (no side effects in dry-run)|||"},
      {"act.skill", Json(), "done", "[dry] act.skill (no side effects in dry-run)|||"},
      {"wait.delay", {{"delay", "5m"}}, "done", "[dry] delay elapsed|||"},
      {"act.routine", {{"routine", "r1"}}, "done", "[dry] would run routine r1|||"},
      {"act.interface", {{"channel", "tg"}, {"interface", "send"}}, "done", "[dry] interface tg:send|||"},
      {"act.interface", Json(), "done", "[dry] interface :|||"},
      {"act.group.post", {{"template", "hi ${who}"}, {"group", "sales"}}, "done",
       "[dry] post \"hi bob\" into group sales|||"},
      {"act.group", Json(), "done", "[dry] act.group|||"},
      {"act.group.event", Json(), "done", "[dry] act.group.event|||"},
      {"act.archive", Json(), "done", "[dry] act.archive|||"},
      {"act.file.delete", Json(), "done", "[dry] act.file.delete|||"},
      {"act.email.attachments", Json(), "done",
       "[dry] email attachments (nothing downloaded in dry-run)|[dry] file|[]|"},
      {"out.deliver", {{"template", "to ${who}${nope}!"}}, "done", "to bob!|||"},
      {"act.call_workflow", {{"workflow_id", "unpublished"}}, "done", "|||"},
      {"route.parallel", Json(), "done", "|||"},
      {"start.schedule", Json(), "done", "|||"},
      {"route.condition", {{"field", "who"}, {"pattern", "^b"}}, "in", "|||"},
      {"route.condition", {{"field", "who"}, {"pattern", "^x"}}, "out", "|||"},
      {"route.time", {{"days", Json::array()}}, "out", "|||"},
  };
  for (const auto& c : cases) {
    // The chain is start, the node under test, a notify that renders the four variables, and a
    // condition on the notify's result. For the staff "ann" the notify yields "[dry] would run n
    // as ann|||"; the condition answers "in" only if that text matches exactly, so the last trace
    // line proves the variables.
    auto w = graph("w",
                   {{"s", "start.on_demand", {}},
                    {"n", c.kind, c.extra},
                    {"t", "act.notify", {{"template", "${n.result}|${n.file}|${ n.files }|${articles}"}}},
                    {"c", "route.condition", {{"field", "t.result"}, {"pattern", exactly(c.seen)}}}},
                   {{"s", "n", "done"}, {"n", "t", c.route}, {"t", "c", "done"}});
    EXPECT_EQ(trace(w, {{"who", "bob"}}), (Lines{"s (start.on_demand) -> done", "n (" + c.kind + ") -> " + c.route,
                                                 "t (act.notify) -> done", "c (route.condition) -> in"}))
        << c.kind;
  }
}

TEST_F(DryRunTest, WalkOrderCyclesAndReplyWaits) {
  // A cycle walks each node once; two ways into one node give one line; a route without
  // edges falls back to "done"; the first successor in edge order goes first.
  auto w = graph("w",
                 {{"s", "start.on_demand", {}},
                  {"a", "act.agent", {{"staff", "x"}}},
                  {"b", "route.condition", {{"field", "k"}, {"pattern", "yes"}}},
                  {"c", "act.task", {}},
                  {"d", "act.notify", {}}},
                 {{"s", "a", "done"}, {"s", "c", "done"}, {"a", "b", "done"}, {"b", "d", "done"},
                  {"c", "d", "done"}, {"d", "a", "done"}});
  // The walk goes depth first: the branch through a, b and d is finished before c is visited. The
  // edges from d back to a and from c to d lead to nodes already walked and add no line. b answers
  // "in" but has just a "done" edge, which the walk takes instead.
  EXPECT_EQ(trace(w, {{"k", "yes"}}), (Lines{"s (start.on_demand) -> done", "a (act.agent) -> done",
                                             "b (route.condition) -> in", "d (act.notify) -> done",
                                             "c (act.task) -> done"}));

  // A reply wait takes both branches, the timeout one first, and reads its timeout.
  for (const auto& [extra, secs] : std::vector<std::pair<Json, std::string>>{
           {Json(), "86400"}, {{{"timeout_secs", "2h"}}, "7200"}, {{{"timeout", 30}}, "30"},
           {{{"timeout_secs", "soon"}, {"timeout", 30}}, "86400"}}) {
    // Without a usable timeout the wait is 86400 seconds, one day. "2h" reads as 7200. The key
    // "timeout" counts only when "timeout_secs" is absent: the unreadable "soon" gives the one-day
    // default and not the 30 beside it.
    auto r = graph("r",
                   {{"s", "start.on_demand", {}}, {"w", "wait.reply", extra}, {"yes", "act.notify", {}},
                    {"no", "act.routine", {{"routine", "late"}}}, {"end", "act.archive", {}}},
                   {{"s", "w", "done"}, {"w", "yes", "reply"}, {"w", "no", "timeout"}, {"yes", "end", "done"},
                    {"no", "end", "done"}});
    // The reply edge is listed first, yet the timeout branch is walked first. It reaches "end"
    // before "yes" does, so "end" appears once, ahead of "yes".
    EXPECT_EQ(trace(r), (Lines{"s (start.on_demand) -> done", "w (wait.reply) -> reply|timeout (" + secs + "s)",
                               "no (act.routine) -> done", "end (act.archive) -> done", "yes (act.notify) -> done"}))
        << extra.dump();
  }

  // The payload picks the start node and seeds the variables.
  auto two = graph("t", {{"s1", "start.on_demand", {}}, {"s2", "start.schedule", {}}});
  // "s1" comes first in the graph, so the result shows that `node_id` decides where the walk
  // starts.
  EXPECT_EQ(trace(two, {{"node_id", "s2"}}), Lines{"s2 (start.schedule) -> done"});
}

TEST_F(DryRunTest, LimitsAndRefusals) {
  // 100 distinct nodes pass, 101 fail, and the trace built so far is dropped.
  auto chain = [](size_t count) {
    // Builds a straight line of `count` nodes, where the first is the start node and each later
    // one hangs on its predecessor. The trace length thus equals the number of nodes.
    std::vector<testing_support::NodeSpec> nodes;
    std::vector<testing_support::EdgeSpec> edges;
    for (size_t i = 0; i < count; ++i) {
      nodes.emplace_back("n" + std::to_string(i), i == 0 ? "start.on_demand" : "act.file.read", Json());
      if (i) edges.emplace_back("n" + std::to_string(i - 1), "n" + std::to_string(i), "done");
    }
    return graph("c", nodes, edges);
  };
  EXPECT_EQ(trace(chain(100)).size(), 100u);
  EXPECT_EQ(refusal(chain(101)), "dry-run exceeded 100 steps");

  // The unknown kind sits behind two good nodes, so the refusal comes after part of the walk has
  // been done.
  auto odd = graph("o", {{"s", "start.on_demand", {}}, {"a", "act.agent", {}}, {"x", "my.kind", {}}},
                   {{"s", "a", "done"}, {"a", "x", "done"}});
  EXPECT_EQ(refusal(odd), "dry-run cannot execute node kind 'my.kind'");
  odd.nodes[2].kind = "Act.Agent";  // kinds are compared exactly
  EXPECT_EQ(refusal(odd), "dry-run cannot execute node kind 'Act.Agent'");

  // A kind a loaded plugin declares passes with the plain placeholder.
  const fs::path plugin = dir() / "config" / "plugins" / "crm";
  // The plugin is written after SetUp has already created the application state, so the manager
  // has to reload before it knows the new kind.
  testing_support::write_file(plugin / ".claude-plugin" / "plugin.json", R"({"name":"crm"})");
  testing_support::write_file(plugin / "nodes.json", R"([{"kind":"my.kind","routes":["done"]}])");
  auto pm = app_->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  ASSERT_TRUE(pm);
  pm->reload();
  odd.nodes[2].kind = "my.kind";
  // Takes the finished node out of a one-node graph, because `odd.nodes` holds real nodes and not
  // the short specs that graph() accepts.
  odd.nodes.push_back(graph("x", {{"c", "route.condition", {{"field", "x.result"}, {"pattern", "^\\[dry\\] my\\.kind$"}}}}).nodes[0]);
  odd.edges.push_back({"x", "c", "done"});
  EXPECT_EQ(trace(odd), (Lines{"s (start.on_demand) -> done", "a (act.agent) -> done", "x (my.kind) -> done",
                               "c (route.condition) -> in"}));
}

// Publishes one workflow in "ws" and one in "other", then calls both from a dry run in "ws". The
// first resolves and reports its two nodes as "(2)". The second, like an empty id, is not found
// there and leaves an empty result without failing the run.
TEST_F(DryRunTest, CalledWorkflowsAreReadFromTheirPublishedVersion) {
  wf::WorkflowStore store(dir());
  auto child = graph("child", {{"a", "start.on_demand", {}}, {"b", "route.parallel", {}}}, {{"a", "b", "done"}});
  for (auto& n : child.nodes) n.routes = {"done"};
  auto far = graph("far", {{"a", "start.on_demand", {}}});
  far.nodes[0].routes = {"done"};
  for (const auto& [ws, w] : {std::pair{"ws", child}, std::pair{"other", far}}) {
    auto published = store.publish(ws, w, {}, {});
    ASSERT_TRUE(published.ok()) << published.error().message;
  }
  for (const auto& [id, seen] : std::vector<std::pair<std::string, std::string>>{
           {"child", "[dry] sub-workflow child (2)"}, {"far", ""}, {"", ""}}) {
    auto w = graph("w",
                   {{"s", "start.on_demand", {}},
                    {"n", "act.call_workflow", {{"workflow_id", id}}},
                    {"c", "route.condition", {{"field", "n.result"}, {"pattern", exactly(seen)}}}},
                   {{"s", "n", "done"}, {"n", "c", "done"}});
    // The last line reads "in" only when the call's result equals `seen` exactly.
    EXPECT_EQ(trace(w).back(), "c (route.condition) -> in") << id;
  }
  // Nothing of a dry run lands on disk: no run folder, no file changed.
  const Lines before = files();
  // Subscribes before the run, so an event sent during it would be waiting in the queue.
  auto events = app_->bus().subscribe_global();
  auto w = graph("w", {{"s", "start.on_demand", {}}, {"n", "act.file.write", {{"path", "x.txt"}}},
                       {"m", "act.group", {{"group", "sales"}}}, {"d", "wait.delay", {}}},
                 {{"s", "n", "done"}, {"n", "m", "done"}, {"m", "d", "done"}});
  // All four nodes must have been walked; otherwise an unchanged directory would prove nothing
  // about them.
  EXPECT_EQ(trace(w).size(), 4u);
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(store.runs_dir("w")));
  // decltype does not evaluate its operand, so try_recv is really called once and the second
  // mention merely names the type.
  EXPECT_NE(events.try_recv().kind, decltype(events.try_recv())::Kind::Value) << "a dry run sent an event";
}

}  // namespace
