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
#include "core/process.hpp"
#include "process_support.hpp"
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

namespace {

// ---------------------------------------------------------------- web node

// The resident set of this process in bytes.
size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

bool accepts(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::milliseconds(200));
  return static_cast<bool>(c.Head("/"));
}

class WebNodeTest : public NodeKindsTest {
 protected:
  void SetUp() override {
    NodeKindsTest::SetUp();
    srv_.Get("/page", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body><h1>Title</h1><p>Some   text</p><script>x()</script></body></html>",
                    "Text/HTML; Charset=UTF-8");
    });
    srv_.Get("/json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("\n{ \"a\":  1,\n\t\"b\" : [2,  3] }\n", "application/json");
    });
    srv_.Get("/fail", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("boom", "text/plain");
    });
    srv_.Get("/hop/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
      const int n = std::stoi(q.matches[1]);
      if (n == 0) return r.set_content("<p>landed</p>", "text/html");
      r.status = 302;
      r.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    // The search back end: a Bing RSS feed naming the query.
    srv_.Get("/search", [](const httplib::Request& q, httplib::Response& r) {
      const std::string query = q.get_param_value("q");
      r.set_content("<rss><channel><item><title>About " + query +
                        "</title><link>https://a.example/x</link><description>D</description></item></channel></rss>",
                    "application/rss+xml");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("TOLVANE_SEARCH_BING_URL", base().c_str(), 1);
    ::unsetenv("TAVILY_API_KEY");
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_SEARCH_BING_URL");
    srv_.stop();
    thread_.join();
    NodeKindsTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json fetch(const std::string& path, const std::string& mode = "fetch") {
    auto r = run_one("act.web", {{"mode", mode}, {"query", "${site}" + path}}, {{"site", base()}});
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.context.value("articles", Json()), result(r)) << "articles and the output differ";
    return result(r);
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WebNodeTest, FetchConvertsByContentTypeAndReportsFailures) {
  EXPECT_EQ(fetch("/page"), "Title Some text");
  EXPECT_EQ(fetch("/json"), "{ \"a\": 1, \"b\" : [2, 3] }");
  EXPECT_EQ(fetch("/fail"), "fetch error: HTTP 500 Internal Server Error");
  EXPECT_EQ(fetch("/hop/8"), "landed");
  const std::string nine = fetch("/hop/9");
  EXPECT_TRUE(nine.starts_with("fetch error: ")) << nine;
  EXPECT_NE(nine.find("redirect"), std::string::npos) << nine;
  // Any mode but exactly "fetch" searches, the query filled first.
  const Json found = fetch("/page", "FETCH");
  auto list = core::json::parse_strict(found.get<std::string>());
  ASSERT_TRUE(list.ok()) << found;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["url"], "https://a.example/x");
  EXPECT_EQ((*list)[0]["title"], "About " + base() + "/page");
  EXPECT_EQ(found.get<std::string>(), core::json::dump_pretty(*list));
}

TEST_F(WebNodeTest, AnOversizedPageStopsAtTheLimit) {
  // The page comes from a process of its own, so this process's memory is the fetch's.
  const uint16_t port = testing_support::free_port();
  core::process::Options o;
  o.argv = {"python3", std::string(TOLVANE_TEST_DATA) + "/pages/big_page.py", std::to_string(port)};
  o.out = o.err = core::process::Stdio::Null;
  auto server = core::process::spawn(o);
  ASSERT_TRUE(server.ok()) << server.error().message;
  for (int i = 0; i < 250 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A first fetch loads what every fetch needs, so only the page's own memory is measured.
  EXPECT_EQ(fetch("/page"), "Title Some text");
  const size_t before = resident_bytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto r = run_one("act.web", {{"mode", "fetch"}, {"query", "http://127.0.0.1:" + std::to_string(port) + "/big"}});
  done = true;
  sampler.join();
  EXPECT_EQ(result(r), "fetch error: Page exceeds the 10 MB fetch limit");
  EXPECT_EQ(r.context["articles"], result(r));
  const size_t growth = peak - before;
  EXPECT_LT(growth, size_t{12} << 20) << "resident memory grew by " << growth << " bytes";
  std::printf("resident growth during the 12 MB fetch: %zu bytes\n", growth);
}

TEST_F(WebNodeTest, SearchFailureIsTheOutput) {
  ::setenv("TOLVANE_SEARCH_BING_URL", "http://127.0.0.1:9", 1);
  for (const char* name : {"TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL", "TOLVANE_SEARCH_PARALLEL_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  const Json out = fetch("", "search");
  for (const char* name : {"TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL", "TOLVANE_SEARCH_PARALLEL_URL"})
    ::unsetenv(name);
  EXPECT_TRUE(out.get<std::string>().starts_with("search error: ")) << out;
}

}  // namespace
