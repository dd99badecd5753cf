// The node kinds that reach out of the engine, each run through the real walk: staff turns
// against the fake provider, the web node against loopback page and search servers, channel
// and workspace interfaces through the real connector manager, plugin nodes through the real
// plugin manager and a python plugin service, room posts, the archive, tool servers (the SDK
// test server), routines and sub-workflows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "routines/routine.hpp"
#include "stores/json_files.hpp"
#include "workflows/engine/runtime/scheduler_loop.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/system/system.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"
#include "tools/group_store.hpp"
#include "workflows/engine/runtime/node_actions.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace eng = workflows::engine;
using core::json::Json;
using testing_support::graph;

namespace {

using Sessions = stores::sessions::SessionStore;

// Gives each test a real application in a data directory of its own, with the workflow node host
// installed and one workspace whose folder is dir()/work. run_one puts a single node kind behind a
// start node, run walks the graph and reads the finished record back from the store, and result
// picks one node's output out of that record. Fixtures that override SetUp and TearDown add the
// outside party their nodes talk to; they call this SetUp first and this TearDown last, because
// their own setup needs app_ and ws_.
class NodeKindsTest : public testing_support::DataDirTest {
 protected:
  // The order matters: the application is opened in the directory the base class prepares, the
  // node host is installed on the API state made from that application, and the workspace is
  // created on a folder that already exists.
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    app::install_workflow_node_host(st_);
    fs::create_directories(dir() / "work");
    ws_ = app_->workspaces.with([&](auto& s) { return s.create_workspace_for("w", (dir() / "work").string(), "default"); }).id;
  }
  // Background tasks may still use the application, so they get up to ten seconds to finish before
  // the services stop and app_ is released. EXPECT rather than ASSERT lets the rest of the
  // teardown run after a timeout.
  void TearDown() override {
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    app_->services.stop_all();
    app_.reset();
    DataDirTest::TearDown();
  }

  // Runs a start node followed by `n` (id "n") and answers the finished run.
  eng::Run run_one(const std::string& kind, Json extra, Json payload = Json::object(), const std::string& id = "w1") {
    // Nothing follows "n", so the walk ends there and the node's output is found in the context
    // under "n.result", which is where result() looks by default.
    return run(graph(id, {{"s", "start.on_demand", {}}, {"n", kind, std::move(extra)}}, {{"s", "n", "done"}}),
               std::move(payload));
  }
  // run_workflow answers the run's id, not the run. The record is loaded from the store, so the
  // tests check what was persisted. A failed start or a missing record is noted as a test failure
  // and an empty Run comes back, which lets the caller's own checks go on.
  eng::Run run(const wf::Workflow& w, Json payload = Json::object()) {
    auto r = eng::run_workflow(*app_, ws_, w, "on_demand", std::move(payload), 0);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {};
    auto rec = wf::WorkflowStore(dir()).get_run(w.id, *r);
    EXPECT_TRUE(rec);
    return rec ? *rec : eng::Run{};
  }
  // The key is one flat name such as "n.result", not a path into nested objects. A node that wrote
  // no output gives null here instead of an exception.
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
    // Any request gets the same reply, so these tests can only tell runs apart by what was sent
    // and stored, not by the answer.
    fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
      return testing_support::FakeReply::text("Done.");
    });
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", fake_.base_url(), "k");
      s.add_model(p.id, "m1", "m1");
    });
    // The second workspace shares the folder of the first but has its own id, and it is the one
    // ana is assigned to. A prompt or session from it therefore shows that the node's own
    // workspace setting was used.
    ws2_ = app_->workspaces.with([&](auto& s) { return s.create_workspace_for("two", (dir() / "work").string(), "default"); }).id;
    staff::StaffWriteRequest r;
    r.name = "ana";
    r.assignments.push_back({ws2_, "standing task", {}});
    auto made = staff::run::with_store(*app_, [&](staff::StaffStore& s) { return s.create(r); });
    // Two results are checked: the outer one says whether the staff store could be used, the inner
    // one whether the record was created. A fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(made && *made);
  }
  // The session of the node's key and its messages.
  std::optional<models::Session> session_of(const std::string& key) {
    // The node's session key is stored as the session's title, so an exact title match finds it.
    // The session is returned by value and stays usable after the store access ends.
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

// All cases use workflow "w1" and staff "ana" and differ in the node id, so each gets a session of
// its own under the key "wf:w1:ana:" plus that id.
TEST_F(AgentNodeTest, PromptWorkspaceAndSessionReuse) {
  struct Case {
    std::string node;
    Json extra;
    std::string prompt;
  };
  // In t3 the blanks around the workspace id are trimmed, and with no task given the prompt is
  // ana's assignment in that workspace. In t4 the setting is not text, so the run's workspace is
  // used; ana has no assignment there and the prompt stays empty.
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
    // The output is written twice: under "result", and under the node's own key, which is the one
    // that names its source when a run has several nodes.
    EXPECT_EQ(r.context[c.node + ".result"], "Done.");
    auto s = session_of("wf:w1:ana:" + c.node);
    ASSERT_TRUE(s) << c.node;
    EXPECT_EQ(s->kind, "workflow");
    // Only t3 names a workspace as text, so only its session belongs to the second one.
    EXPECT_EQ(s->workspace_id, c.node == "t3" ? ws2_ : ws_) << c.node;
    auto ms = messages(s->id);
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[0].content, c.prompt) << c.node;
    // The transcript in the run record mirrors the whole session, so its length must equal the
    // session's message count and not just that of this turn.
    ASSERT_EQ(r.transcripts.at(c.node).size(), ms.size());
    EXPECT_EQ(r.transcripts.at(c.node)[0]["content"], c.prompt);
  }
  // A second run of t1 continues the same session: its transcript holds both runs.
  const auto first = session_of("wf:w1:ana:t1");
  // This node is act.agent where the first run used act.task. The session key holds the workflow,
  // staff and node ids but not the kind, so both runs meet in one session.
  auto again = run(graph("w1", {{"s", "start.on_demand", {}}, {"t1", "act.agent", {{"staff", "ana"}, {"task", "again"}}}},
                         {{"s", "t1", "done"}}));
  const auto second = session_of("wf:w1:ana:t1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id, first->id);
  const auto& entries = again.transcripts.at("t1");
  // Two messages for each run: entries 0 and 1 are the first prompt and its reply, entries 2 and 3
  // the second prompt and its reply.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["content"], "hello bob");
  EXPECT_EQ(entries[2]["content"], "again");
  EXPECT_EQ(entries[3]["role"], "assistant");
}

// A staff or workspace name that cannot be resolved is a setup mistake, so the run ends in error.
// Contrast this with the web, interface and archive nodes, which hand many failures on as their
// output.
TEST_F(AgentNodeTest, UnknownStaffAndWorkspaceEndTheRun) {
  auto no_staff = run_one("act.agent", {{"task", "x"}});
  EXPECT_EQ(no_staff.status, "error");
  // A missing staff setting is looked up as an empty name, hence the empty quotes in the message.
  EXPECT_EQ(no_staff.error, "staff '' not found");
  auto ghost = run_one("act.agent", {{"staff", "ghost"}});
  EXPECT_EQ(ghost.error, "staff 'ghost' not found");
  auto nowhere = run_one("act.agent", {{"staff", "ana"}, {"workspace", "nope"}});
  EXPECT_EQ(nowhere.error, "node 'n' selects unknown workspace 'nope'");
  EXPECT_TRUE(nowhere.transcripts.empty());
  // The lookups fail before any turn starts: across all three runs the provider saw no request.
  EXPECT_EQ(fake_.requests().size(), 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- web node

// The resident set of this process in bytes.
size_t resident_bytes() {
  // The first two fields of statm are the total and the resident size, both counted in pages. With
  // 4096-byte pages, 2560 resident pages give 10485760 bytes. If the file cannot be read, the
  // answer is 0.
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Any HTTP response counts as accepting, an error status too, since the result converts to true as
// soon as a response arrived. The short connection timeout keeps a polling loop from hanging on
// one try.
bool accepts(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::milliseconds(200));
  return static_cast<bool>(c.Head("/"));
}

// One loopback server plays both the web and the search back end: the Bing address in the
// environment points at it, and fetch() passes the same address as ${site}. The environment
// belongs to the whole process, so TearDown has to clear what SetUp set.
class WebNodeTest : public NodeKindsTest {
 protected:
  void SetUp() override {
    NodeKindsTest::SetUp();
    // The repeated blanks and the script are there to be dropped by the conversion, and the odd
    // capitals in the content type check that it is matched without regard to case.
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
    // /hop/n redirects to /hop/n-1 until it reaches 0, so the number in the path is the number of
    // redirects a client must follow: /hop/2 goes to /hop/1, then /hop/0.
    srv_.Get("/hop/(\\d+)", [](const httplib::Request& q, httplib::Response& r) {
      const int n = std::stoi(q.matches[1]);
      if (n == 0) return r.set_content("<p>landed</p>", "text/html");
      r.status = 302;
      r.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    // The search back end: a Bing RSS feed naming the query.
    srv_.Get("/search", [](const httplib::Request& q, httplib::Response& r) {
      // The query is echoed in the title, which lets a test see the query exactly as it arrived
      // after its placeholders were filled.
      const std::string query = q.get_param_value("q");
      r.set_content("<rss><channel><item><title>About " + query +
                        "</title><link>https://a.example/x</link><description>D</description></item></channel></rss>",
                    "application/rss+xml");
    });
    // Binding happens before the thread starts, so port_ is known and fixed by the time anything
    // builds an address from it. The wait below makes sure the server is really running before a
    // test or stop() touches it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("TOLVANE_SEARCH_BING_URL", base().c_str(), 1);
    ::unsetenv("TAVILY_API_KEY");
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_SEARCH_BING_URL");
    // stop() makes listen_after_bind return; without it the join would wait forever.
    srv_.stop();
    thread_.join();
    NodeKindsTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The address reaches the node as a placeholder, so each call also exercises the filling of the
  // query. The run must succeed even when the fetch fails, because the failure text is the node's
  // output.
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
  // Runs of whitespace shrink to one blank and the ends are trimmed, but the JSON is not parsed
  // and written anew: the blank before the second colon is still there.
  EXPECT_EQ(fetch("/json"), "{ \"a\": 1, \"b\" : [2, 3] }");
  EXPECT_EQ(fetch("/fail"), "fetch error: HTTP 500 Internal Server Error");
  // Eight redirects are followed and the ninth is refused, so these two calls sit on either side
  // of the limit.
  EXPECT_EQ(fetch("/hop/8"), "landed");
  const std::string nine = fetch("/hop/9");
  EXPECT_TRUE(nine.starts_with("fetch error: ")) << nine;
  EXPECT_NE(nine.find("redirect"), std::string::npos) << nine;
  // Any mode but exactly "fetch" searches, the query filled first.
  const Json found = fetch("/page", "FETCH");
  // The search output is JSON held in a string, so it has to be parsed before its entries can be
  // checked.
  auto list = core::json::parse_strict(found.get<std::string>());
  ASSERT_TRUE(list.ok()) << found;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["url"], "https://a.example/x");
  EXPECT_EQ((*list)[0]["title"], "About " + base() + "/page");
  // Writing the parsed list again must give the same text, which pins the output to the
  // pretty-printed form.
  EXPECT_EQ(found.get<std::string>(), core::json::dump_pretty(*list));
}

TEST_F(WebNodeTest, AnOversizedPageStopsAtTheLimit) {
  // The page comes from a process of its own, so this process's memory is the fetch's.
  const uint16_t port = testing_support::free_port();
  // The server's own output is discarded; readiness is found by polling its port, with 250 pauses
  // of 20 ms, so about five seconds of waiting at the least before giving up.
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
  // The peak starts at the baseline and only rises, so the unsigned subtraction further down
  // cannot wrap below zero.
  std::atomic<size_t> peak{before};
  // Memory is sampled every 2 ms while the fetch runs on the main thread. Only this thread writes
  // the peak, so a separate load and store lose no update.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto r = run_one("act.web", {{"mode", "fetch"}, {"query", "http://127.0.0.1:" + std::to_string(port) + "/big"}});
  // The flag is raised after the fetch and the sampler joined before the peak is read, so the
  // value compared below is final.
  done = true;
  sampler.join();
  EXPECT_EQ(result(r), "fetch error: Page exceeds the 10 MB fetch limit");
  EXPECT_EQ(r.context["articles"], result(r));
  // With a memory scale of 1 the bound is 12 << 20 = 12582912 bytes. The limit in the message is
  // 10 MB, so a fetch that stops there has a little room for overhead.
  const size_t growth = peak - before;
  // Sanitizer builds pad and quarantine allocations: their bound is scaled (the plain build
  // is the one that tells a held page from a streamed one).
  EXPECT_LT(growth, (size_t{12} << 20) * testing_support::kMemoryScale) << "resident memory grew by " << growth << " bytes";
  std::printf("resident growth during the 12 MB fetch: %zu bytes\n", growth);
}

TEST_F(WebNodeTest, ANewerMessageEndsAFetchInFlight) {
  // A server that takes the connection and never answers: the fetch would wait its 30 s.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at zero, so the kernel chose a free one at bind; reading the address back is
  // the only way to learn it.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";
  // A further node follows the fetch, so the walk still has somewhere to go when the cancellation
  // arrives.
  auto w = graph("stall", {{"s", "start.channel", {}}, {"n", "act.web", {{"mode", "fetch"}, {"query", url}}},
                           {"t", "start.schedule", {}}},
                 {{"s", "n", "done"}, {"n", "t", "done"}});
  // The result starts as a failure, so a run that never assigned it cannot pass for a good one. It
  // is read only after the join, when the runner no longer writes it.
  core::Result<std::string> id = core::fail("not run");
  // run_workflow returns only when the walk is over, so it needs a thread of its own. The channel
  // and peer in the payload are the pair by which cancel_convo finds this run.
  std::thread runner([&] { id = eng::run_workflow(*app_, ws_, w, "channel_message", {{"channel", "tg1"}, {"peer", "42"}}, 0); });
  pollfd p{listener, POLLIN, 0};
  // A pending connection proves the fetch has begun. Cancelling earlier could stop the run before
  // the node started and would test something else.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the fetch never connected";
  // The accepted socket is kept open until the run has ended; closing it now would end the fetch
  // by itself and hide whether the cancellation did.
  const int held = ::accept(listener, nullptr, nullptr);
  EXPECT_EQ(app_->workflow_runs->cancel_convo("tg1", "42"), 1u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  runner.join();
  // Five seconds is well under the fetch's own 30-second wait, so a return in that time cannot be
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  ::close(held);
  ::close(listener);
  // A cancelled run still yields its id as an ordinary result; the cancellation shows only in the
  // stored status and error.
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto r = wf::WorkflowStore(dir()).get_run("stall", *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->error.value_or(""), "cancelled by superseding input for this conversation");
}

TEST_F(WebNodeTest, FetchNeverReachesTheManagersOwnPortOrLinkLocalAddresses) {
  // The page server plays this manager: its port is the manager's own.
  app_->server_base_url.set(base());
  const std::string own = fetch("/page");
  EXPECT_TRUE(own.starts_with("fetch error: ")) << own;
  EXPECT_NE(own.find("the port of this manager's own API"), std::string::npos) << own;
  // A redirect is judged on where it leads.
  app_->server_base_url.set("http://127.0.0.1:8090");
  srv_.Get("/to-metadata", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "http://169.254.169.254/latest/meta-data/");
  });
  const std::string meta = fetch("/to-metadata");
  EXPECT_NE(meta.find("a link-local address"), std::string::npos) << meta;
}

TEST_F(WebNodeTest, SearchFailureIsTheOutput) {
  ::setenv("TOLVANE_SEARCH_BING_URL", "http://127.0.0.1:9", 1);
  // The other search back ends are redirected to the same local port, so that a fallback from one
  // to the next stays on this machine and does not bring real results.
  for (const char* name : {"TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL", "TOLVANE_SEARCH_PARALLEL_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  const Json out = fetch("", "search");
  // These are unset by hand because TearDown clears only the Bing address; otherwise they would
  // carry over into later tests in the process.
  for (const char* name : {"TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL", "TOLVANE_SEARCH_PARALLEL_URL"})
    ::unsetenv(name);
  EXPECT_TRUE(out.get<std::string>().starts_with("search error: ")) << out;
}

}  // namespace

namespace {

// ---------------------------------------------------------------- interface and notify nodes

class ChannelNodeTest : public NodeKindsTest {
 protected:
  void SetUp() override {
    NodeKindsTest::SetUp();
    recorder_ = testing_support::connect_recording_plugin(*app_, {"tg"});
    ASSERT_TRUE(recorder_);
    // A channel accepts calls only to interfaces it declares, so the two used here are added to a
    // copy of the stored channel, which is then put back. Their order is the order in which a
    // refusal lists them.
    connectors::manager::of(app_->services)->with_store([](connectors::store::ChannelStore& s) {
      auto c = *s.get("tg");
      for (const char* name : {"send_message", "lookup"}) {
        connectors::InterfaceDef d;
        d.name = name;
        c.capabilities.interfaces.push_back(d);
      }
      s.put(c);
    });
  }
  // The arguments the channel's plugin was called with for one interface node.
  Json call_args(Json extra, Json payload = Json::object()) {
    // Deliveries pile up in the recorder, so the count before the run is what shows that exactly
    // one call was added by it.
    const size_t before = recorder_->deliveries().size();
    extra["channel"] = "tg";
    auto r = run_one("act.interface", std::move(extra), std::move(payload));
    EXPECT_EQ(r.status, "success") << r.error.value_or("");
    auto d = recorder_->deliveries();
    if (d.size() != before + 1) {
      // Without this early return an older delivery, or none at all, would be read as this call's
      // arguments. The null that comes back makes the caller's comparison fail as well.
      ADD_FAILURE() << "no interface call was made: " << result(r);
      return Json();
    }
    EXPECT_EQ(d.back().kind, "call");
    return d.back().args;
  }
  std::shared_ptr<testing_support::RecordingPluginHost> recorder_;
};

TEST_F(ChannelNodeTest, InterfaceArgumentsAndTargets) {
  // With no args setting, the target is offered under seven names. Whichever of to, target or peer
  // the node used, a plugin finds it under the name it knows.
  const Json all = {{"to", "u1"}, {"peer", "u1"}, {"target", "u1"}, {"chatId", "u1"}, {"chat_id", "u1"},
                    {"phone", "u1"}, {"address", "u1"}};
  EXPECT_EQ(call_args({{"interface", "lookup"}, {"to", "${who}"}}, {{"who", "u1"}}), all);
  // An args setting of null is not the same as none: the target then goes out under to and peer
  // only.
  EXPECT_EQ(call_args({{"interface", "lookup"}, {"target", "u1"}, {"args", nullptr}}), Json({{"to", "u1"}, {"peer", "u1"}}));
  // A list is passed on as a list with its placeholders filled, and the target is not added to it.
  EXPECT_EQ(call_args({{"interface", "lookup"}, {"peer", "u1"}, {"args", {1, "${who}"}}}, {{"who", "x"}}), Json({1, "x"}));
  Json kept = all;
  kept["to"] = "keep";
  // A key already present in args is kept and only the missing names are added. Comparing the
  // dumped text checks the order of the keys as well.
  EXPECT_EQ(call_args({{"interface", "lookup"}, {"to", "u1"}, {"args", {{"to", "keep"}}}}).dump(), kept.dump());
  // A first target key that is not text gives no target (the next key is not tried).
  EXPECT_EQ(call_args({{"interface", "lookup"}, {"target", 5}, {"to", "u1"}}), Json::object());
  // send_message gets the context's text unless it has a text, a file path or a file.
  EXPECT_EQ(call_args({{"interface", "send_message"}, {"args", {{"file_path", "/tmp/a"}}}}, {{"text", "hi"}}),
            Json({{"file_path", "/tmp/a"}}));
  // A text of blanks counts as no text, so the context's "hi" takes its place.
  EXPECT_EQ(call_args({{"interface", "send_message"}, {"args", {{"text", "  "}}}}, {{"text", "hi"}}),
            Json({{"text", "hi"}}));
  // The context's text is a number here and is not converted to "3"; the message goes out empty.
  EXPECT_EQ(call_args({{"interface", "send_message"}, {"args", {{"text", "  "}}}}, {{"text", 3}}),
            Json({{"text", ""}}));

  // An undeclared interface is the channel's refusal as output; a missing channel or
  // interface ends the run.
  auto odd = run_one("act.interface", {{"channel", "tg"}, {"interface", "nope"}});
  EXPECT_EQ(result(odd), "interface error: channel 'tg' does not expose interface 'nope' (available: send_message, lookup)");
  auto bare = run_one("act.interface", {{"interface", "lookup"}});
  // The channel setting alone is missing, which the node reports as an error of the run because it
  // has nothing to call.
  EXPECT_EQ(bare.error, "act.interface node 'n' needs channel + interface");
}

TEST_F(ChannelNodeTest, WorkspaceInterfaces) {
  testing_support::write_file(dir() / "work" / "notes.txt", "from the folder");
  // The prefix "workspace:" sends the call to the workspace with that id instead of a plugin. The
  // filled path is relative and is resolved in the workspace's folder.
  auto read = run_one("act.interface", {{"channel", "workspace:" + ws_}, {"interface", "read_file"},
                                        {"args", {{"path", "${file}"}}}},
                      {{"file", "notes.txt"}});
  EXPECT_EQ(result(read), "from the folder");
  // "workspace:" alone names the empty workspace id.
  auto none = run_one("act.interface", {{"channel", "workspace:"}, {"interface", "read_file"}});
  EXPECT_EQ(result(none), "interface error: workspace has no path");
}

TEST_F(ChannelNodeTest, NotifyAndDeliverSendTheFilledTemplate) {
  // Both kinds must behave alike, so they share one set of checks.
  for (const char* kind : {"act.notify", "out.deliver"}) {
    const size_t before = recorder_->deliveries().size();
    // The payload has a name but no peer. The template is filled with the name, while "${peer}"
    // reaches both the plugin and the output text as written.
    auto r = run_one(kind, {{"channel", "tg"}, {"to", "${peer}"}, {"template", "Hi ${name}"}}, {{"name", "Bo"}});
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(result(r), "delivered to ${peer}");
    EXPECT_EQ(r.context["__output_delivered"], true);
    auto d = recorder_->deliveries();
    ASSERT_EQ(d.size(), before + 1) << kind;
    EXPECT_EQ(d.back().kind, "send");
    EXPECT_EQ(d.back().peer, "${peer}");
    EXPECT_EQ(d.back().text, "Hi Bo");
  }
  // An unknown channel: still delivered as far as the run is concerned.
  auto r = run_one("act.notify", Json::object());
  EXPECT_EQ(r.status, "success");
  // Success and the delivered flag say that the node ran, not that a message arrived: here there
  // was no channel and no recipient at all.
  EXPECT_EQ(result(r), "delivered to ");
  EXPECT_EQ(r.context["__output_delivered"], true);
}

// ---------------------------------------------------------------- plugin nodes

class PluginNodeTest : public NodeKindsTest {
 protected:
  void SetUp() override {
    NodeKindsTest::SetUp();
    folder_ = dir() / "config" / "plugins" / "crm";
    testing_support::write_file(folder_ / ".claude-plugin" / "plugin.json",
                                Json{{"name", "crm"}, {"tolvane", {{"runtime", {{"type", "python"}, {"entry", "server.py"}}}}}}.dump());
    // Each kind serves one case: a plain call, a name that needs escaping in a path, a clash with
    // a built-in kind, and two that answer with failures.
    testing_support::write_file(folder_ / "nodes.json",
                                R"([{"kind":"crm.lookup","routes":["done"]},{"kind":"my node/x","routes":["done"]},)"
                                R"({"kind":"act.web","routes":["done"]},{"kind":"crm.bad","routes":["done"]},)"
                                R"({"kind":"crm.err","routes":["done"]}])");
    fs::copy_file(fs::path(TOLVANE_TEST_DATA) / ".." / "plugins" / "services" / "server.py", folder_ / "server.py");
    testing_support::write_file(folder_ / "setup.sh", "true\n");
    // Canned replies are keyed by request path. The other kinds have no entry, and the test
    // expects the service to echo their requests back.
    testing_support::write_file(folder_ / "replies.json",
                                R"({"/nodes/crm.bad": [200, "{\"ok\": \"true\", \"result\": 1}"],)"
                                R"( "/nodes/crm.err": [200, "{\"ok\": false, \"error\": \"no such customer\"}"]})");
    plugins_ = app_->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
    ASSERT_TRUE(plugins_);
    // The application was created before these files existed, so the plugin folder has to be
    // scanned again for the nodes to be known.
    plugins_->reload();
  }
  void TearDown() override {
    // The plugin services are ended first, while the application that manages them is still whole.
    plugins_->shutdown_all();
    NodeKindsTest::TearDown();
  }
  fs::path folder_;
  std::shared_ptr<plugins::manager::PluginManager> plugins_;
};

TEST_F(PluginNodeTest, TheDeclaringPluginRunsTheNode) {
  auto r = run_one("crm.lookup", {{"who", "${name}"}, {"n", 2}}, {{"name", "Bo"}});
  ASSERT_EQ(r.status, "success") << r.error.value_or("");
  const Json echoed = result(r);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/nodes/crm.lookup");
  // The body is compared as text, so the order of the keys is part of the check. Filling a
  // placeholder leaves other values alone: n arrives as the number 2.
  EXPECT_EQ(echoed["body"], R"({"kind":"crm.lookup","workspace":")" + ws_ +
                                R"(","node_id":"n","extra":{"who":"Bo","n":2}})");

  auto spaced = run_one("my node/x", Json::object());
  // The kind becomes a single path segment, so the blank and the slash are both escaped; an
  // unescaped slash would split it in two.
  EXPECT_EQ(result(spaced)["path"], "/nodes/my%20node%2Fx");

  auto bad = run_one("crm.bad", Json::object());
  EXPECT_EQ(bad.status, "error");
  // The reply has HTTP status 200, but its ok is the string "true" and not the boolean, so it
  // counts as a failure. It carries no error text, hence the general message.
  EXPECT_EQ(bad.error, "crm.bad node 'n': plugin node failed");
  auto err = run_one("crm.err", Json::object());
  // When the plugin does give an error text, that text is used in the run's error.
  EXPECT_EQ(err.error, "crm.err node 'n': no such customer");
  auto unknown = run_one("crm.none", Json::object());
  EXPECT_EQ(unknown.error, "unknown node kind 'crm.none'");

  // A built-in kind stays built in, whatever a plugin declares: the web node searches.
  ::setenv("TOLVANE_SEARCH_BING_URL", "http://127.0.0.1:9", 1);
  for (const char* name : {"TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL", "TOLVANE_SEARCH_PARALLEL_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  // With the search back ends pointed at the local port, a search error is the sign that the
  // built-in node ran; the plugin would have echoed the request.
  auto web = run_one("act.web", {{"query", "q"}});
  for (const char* name : {"TOLVANE_SEARCH_BING_URL", "TOLVANE_SEARCH_DDG_URL", "TOLVANE_SEARCH_CONTEXT7_URL",
                           "TOLVANE_SEARCH_PARALLEL_URL"})
    ::unsetenv(name);
  EXPECT_TRUE(result(web).get<std::string>().starts_with("search error: ")) << result(web);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- group and archive nodes

class GroupNodeTest : public NodeKindsTest {
 protected:
  std::vector<groups::types::GroupMessage> messages(const std::string& room) {
    // The store is read under the rooms' lock. The handle is declared before the guard, so it is
    // destroyed after it and the lock outlives its release.
    auto rooms = groups::out::groups_of(*app_);
    std::lock_guard held(*rooms->lock);
    return groups::out::store_of(*app_)->list_messages(room);
  }
  // act.group.post needs a room that exists, so this goes through the same function that ensures a
  // room for a node, using a node built by hand.
  void make_room(const std::string& id) {
    wf::Node n;
    n.id = "g";
    n.kind = "act.group";
    ASSERT_TRUE(eng::ensure_group(*app_, ws_, n, id).ok());
  }
};

TEST_F(GroupNodeTest, GroupCreatesTheRoomAndPosts) {
  auto r = run_one("act.group", {{"group", "sales"}, {"title", "Sales"}});
  EXPECT_EQ(result(r), Json({{"ok", true}, {"kind", "group"}, {"group", "sales"}}));
  auto ms = messages("sales");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].role, "trigger");
  EXPECT_EQ(ms[0].author, "workflow");
  EXPECT_EQ(ms[0].content, "⚡ Workflow w1 fired");
  EXPECT_EQ(ms[0].meta, Json({{"workflow", "w1"}, {"node", "n"}}));
  // The bag's text, even empty, wins over the default; a template over both.
  run_one("act.group", {{"group", "sales"}}, {{"text", ""}});
  // Filling puts "hey" where ${text} stood, and the blanks around the template are kept, which
  // gives " hey! ".
  run_one("act.group", {{"group", "sales"}, {"template", " ${text}! "}}, {{"text", "hey"}});
  ms = messages("sales");
  // Three messages in one list also show that the later runs found the room and did not start a
  // new one.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].content, "");
  EXPECT_EQ(ms[2].content, " hey! ");
  // The room id is taken literally; an empty one ends the run.
  run_one("act.group", {{"group", "${room}"}}, {{"room", "sales"}});
  EXPECT_EQ(messages("${room}").size(), 1u);
  // A number is not taken as a room id; it is treated like a missing one.
  EXPECT_EQ(run_one("act.group", {{"group", 3}}).error, "act.group node 'n' needs a group");
}

TEST_F(GroupNodeTest, TriggerAndChannelPosts) {
  make_room("desk");
  wf::Workflow w = graph("w1", {{"s", "start.on_demand", {}}, {"n", "act.group.post", {{"group", "desk"}, {"role", "trigger"}}}},
                         {{"s", "n", "done"}});
  auto r = run(w, {{"group", "bag value"}, {"x", 1}});
  EXPECT_EQ(result(r), Json({{"ok", true}, {"kind", "group"}, {"group", "desk"}, {"role", "trigger"}}));
  auto ms = messages("desk");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].content, "⚡ Trigger  fired");  // an empty label leaves two blanks
  EXPECT_EQ(ms[0].author, "trigger");
  EXPECT_EQ(ms[0].meta["trigger_id"], "n");
  EXPECT_EQ(ms[0].meta["trigger_kind"], "workflow");
  // vars is the payload with the node's own values laid over it: "bag value" gives way to the room
  // id, x passes through, and a time is added.
  EXPECT_EQ(ms[0].meta["vars"]["group"], "desk");
  EXPECT_EQ(ms[0].meta["vars"]["x"], 1);
  EXPECT_TRUE(ms[0].meta["vars"]["time"].is_string());

  // Channel posts relay the inbound message; "Trigger" with a capital is not the trigger role.
  struct Case {
    Json extra;
    Json payload;
    std::string author;
    bool filtered;
  };
  // The author is the first present of sender_label, sender_uid and peer, or empty. A channel of
  // "secretary_x" makes the post filtered while "tg" does not, and the node's own filtered setting
  // of false wins over the channel, as the third case shows.
  const std::vector<Case> cases{
      {{{"role", "Trigger"}}, {{"sender_label", "Lab"}, {"sender_uid", "u"}, {"peer", "p"}, {"channel", "secretary_x"}}, "Lab", true},
      {Json::object(), {{"sender_uid", "u"}, {"peer", "p"}, {"channel", "tg"}, {"date_ms", 5}}, "u", false},
      {{{"filtered", false}}, {{"peer", "p"}, {"channel", "secretary_x"}}, "p", false},
      {Json::object(), Json::object(), "", false},
  };
  for (const auto& c : cases) {
    Json extra = c.extra;
    extra["group"] = "desk";
    Json payload = c.payload;
    payload["text"] = "inbound";
    auto out = run_one("act.group.post", extra, payload);
    EXPECT_EQ(result(out)["role"], "channel");
    auto last = messages("desk").back();
    EXPECT_EQ(last.role, "channel");
    EXPECT_EQ(last.author, c.author) << c.payload.dump();
    EXPECT_EQ(last.content, "inbound");
    EXPECT_EQ(last.meta["filtered"], c.filtered) << c.payload.dump();
    // The second case sends date_ms as the number 5, yet the stored value is empty text like in
    // the others: a number is not carried over.
    EXPECT_EQ(last.meta["date_ms"], "");
    EXPECT_EQ(last.meta["mentioned"], false);
  }
  // A post into a room that does not exist is the output, not the run's end.
  auto missing = run_one("act.group.post", {{"group", "${room}"}});
  EXPECT_EQ(missing.status, "success");
  EXPECT_EQ(result(missing), Json({{"ok", false}, {"kind", "group"}, {"error", "group '${room}' not found"}}));
  // Leaving out the room is an error of the run, whereas naming an unknown one, as just above, is
  // only a failed output.
  EXPECT_EQ(run_one("act.group.post", Json::object()).error, "act.group.post node 'n' needs a group");
}

TEST_F(GroupNodeTest, ArchiveSettings) {
  testing_support::write_file(dir() / "work" / "in" / "a.pdf", "pdf");
  // A text in source is filled and used, so path plays no part. The empty category and the blank
  // group do not stop the filing.
  auto filed = run_one("act.archive", {{"source", "${f}"}, {"path", "ignored"}, {"category", ""}, {"group", "  "}},
                       {{"f", "in/a.pdf"}});
  EXPECT_EQ(result(filed)["ok"], true) << result(filed);
  // Archiving moves the file, so the source must be gone afterwards.
  EXPECT_FALSE(fs::exists(dir() / "work" / "in" / "a.pdf"));
  // A numeric source is an empty one: `path` is not consulted.
  testing_support::write_file(dir() / "work" / "in" / "b.pdf", "pdf");
  auto numeric = run_one("act.archive", {{"source", 7}, {"path", "in/b.pdf"}});
  EXPECT_EQ(numeric.status, "success");
  EXPECT_EQ(result(numeric), Json({{"ok", false}, {"kind", "archive"}, {"error", "source path is required"}}));
  // The refused call must leave the file in place, and the next call needs it there.
  EXPECT_TRUE(fs::exists(dir() / "work" / "in" / "b.pdf"));
  auto by_path = run_one("act.archive", {{"path", "in/b.pdf"}});
  EXPECT_EQ(result(by_path)["ok"], true) << result(by_path);
  // Neither filing named a category, and the folder "misc" is there as the default.
  EXPECT_TRUE(fs::exists(dir() / "work" / "archive" / "misc"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- tool-server node

TEST_F(NodeKindsTest, ToolServerNodeCallsTheTestServer) {
  auto mcp = app_->services.get<mcp::manager::McpManager>(app_state::service_name::mcp);
  ASSERT_TRUE(mcp);
  // The server is a child process that speaks over its standard input and output. The env table
  // tells it where its node modules are.
  testing_support::write_file(dir() / "config" / "ai" / "mcp" / "docs.toml",
                              std::string("name = \"docs\"\ncommand = \"node\"\nargs = [\"") + MCP_SDK_SERVER +
                                  "\", \"--transport\", \"stdio\"]\n[env]\nMCP_NODE_MODULES = \"" + MCP_NODE_MODULES + "\"\n");
  // The configuration was written after the application started, so it has to be read again before
  // the server can be connected by name.
  mcp->reload_configs();
  ASSERT_TRUE(mcp->connect_named("docs").ok());
  // The arguments go as written: the placeholder is not filled.
  auto r = run_one("act.mcp", {{"server", "docs"}, {"tool", "echo"}, {"args", {{"text", "${x}"}}}}, {{"x", "no"}});
  EXPECT_EQ(result(r), "echo: ${x}");
  auto unknown = run_one("act.mcp", {{"server", "web"}, {"tool", "echo"}});
  EXPECT_EQ(unknown.status, "success");
  // The tool's full name is put together from the server and tool settings, "web" and "echo". An
  // unknown server is told as output and the run goes on.
  EXPECT_EQ(result(unknown), "mcp error: No MCP server found for tool 'mcp_web_echo'. Connected servers: [docs]");
  mcp->disconnect("docs");
}

// ---------------------------------------------------------------- routine and sub-workflow nodes

TEST_F(NodeKindsTest, SubWorkflowsRunAsNestedRuns) {
  wf::WorkflowStore store(dir());
  // The graph is taken by value so that each node can be given its routes before publishing:
  // "reply" and "timeout" for wait.reply, "done" for the rest.
  auto publish = [&](wf::Workflow w) {
    for (auto& n : w.nodes) n.routes = n.kind == "wait.reply" ? std::vector<std::string>{"reply", "timeout"} : std::vector<std::string>{"done"};
    auto v = store.publish(ws_, w, {}, {});
    ASSERT_TRUE(v.ok()) << v.error().message;
  };
  // A workflow calling itself: depths 0 to 5 run, the call at depth 5 is refused quietly.
  publish(graph("self", {{"s", "start.on_demand", {}}, {"c", "act.call_workflow", {{"workflow_id", "self"}}}},
                {{"s", "c", "done"}}));
  auto top = run(store.get_published(ws_, "self")->doc);
  EXPECT_EQ(top.status, "success");
  EXPECT_EQ(result(top, "c"), "sub-workflow self finished");
  // One run for each depth from 0 to 5 makes six. The refused seventh leaves no record, and the
  // top run still succeeds.
  EXPECT_EQ(store.list_runs("self").size(), 6u);

  // A child that parks returns at once; a disabled child still runs; the parent sees neither.
  publish(graph("parks", {{"s", "start.schedule", {}}, {"w", "wait.reply", {}}}, {{"s", "w", "done"}}));
  publish(graph("off", {{"s", "start.on_demand", {}}}));
  ASSERT_TRUE(store.set_disabled(ws_, "off", true).ok());
  // The parent is run directly from its graph; only the workflows it calls have to be published.
  auto parent = run(graph("p", {{"s", "start.on_demand", {}}, {"a", "act.call_workflow", {{"workflow_id", "parks"}}},
                                {"b", "act.call_workflow", {{"workflow_id", "off"}}}},
                          {{"s", "a", "done"}, {"a", "b", "done"}}),
                    {{"secret", "parent only"}});
  EXPECT_EQ(parent.status, "success");
  EXPECT_EQ(result(parent, "a"), "sub-workflow parks finished");
  ASSERT_EQ(store.list_runs("parks").size(), 1u);
  // The parent's output says "finished" although the child is still waiting for its reply, so that
  // text cannot be taken as proof that the child is done.
  EXPECT_EQ(store.list_runs("parks")[0]["status"], "waiting");
  ASSERT_EQ(store.list_runs("off").size(), 1u);
  auto child = store.get_run("off", store.list_runs("off")[0]["id"].get<std::string>());
  ASSERT_TRUE(child);
  // The parent's payload is not handed down; a child begins without the caller's values.
  EXPECT_FALSE(child->context.contains("secret"));

  // No published version: the node ends the run.
  auto missing = run_one("act.call_workflow", Json::object());
  EXPECT_EQ(missing.error, "workflow '' not published");
}

TEST_F(NodeKindsTest, RoutineNodeOutcomes) {
  // The payload does offer a value for ${id}, and the message shows the setting was still taken
  // literally.
  auto missing = run_one("act.routine", {{"routine", "${id}"}}, {{"id", "r1"}});
  EXPECT_EQ(missing.status, "success");
  EXPECT_EQ(result(missing), Json({{"ok", false}, {"kind", "routine"}, {"error", "routine '${id}' not found"}}));
  EXPECT_EQ(run_one("act.routine", Json::object()).error, "act.routine node 'n' needs a routine");
}

}  // namespace

namespace {

// ---------------------------------------------------------------- skill node

TEST_F(NodeKindsTest, SkillNodeReadsTheSkillFileOfTheWorkspacesCompany) {
  auto missing = run_one("act.skill", {{"skill", "notes"}});
  // A missing skill is an output the next node can read, not an error of the run.
  EXPECT_EQ(result(missing), "skill 'notes' not found");
  // A skill added after the first run is found: the folder is scanned again at each node.
  const std::string text = "---\nname: notes\ndescription: Takes notes\n---\nWrite everything down.\n";
  testing_support::write_file(dir() / "config" / "ai" / "skills" / "notes" / "SKILL.md", text);
  auto found = run_one("act.skill", {{"skill", "notes"}});
  // The output is the file as it stands, with its front matter and the final line break, not just
  // the instructions.
  EXPECT_EQ(result(found), text);
}

// ---------------------------------------------------------------- scheduled routines

TEST_F(AgentNodeTest, ARoutineWithACronFiresThroughItsSystemWorkflow) {
  routines::Routine r;
  r.id = "r1";
  r.title = "Hourly";
  r.prompt = "Say hi";
  // Minute 0 of each hour, so the next firing is never more than an hour away.
  r.cron = "0 * * * *";
  r.workspace_id = ws_;
  r.created_at = r.updated_at = stores::now_iso();
  routines::save(dir(), {r});
  // sync_all turns the saved routine into a published workflow, so the routine must be saved
  // first. The workflow's id is read from the store because the test does not choose it.
  workflows::system::sync_all(*app_);
  const auto published = wf::WorkflowStore(dir()).all_published();
  ASSERT_EQ(published.size(), 1u);
  const std::string id = published[0].second.doc.id;

  namespace sch = workflows::scheduler;
  sch::LoopClock clock;
  // A manual clock leaves time standing still, so the scheduler sees time move only through the
  // moment passed to tick.
  clock.clock = std::make_shared<core::ManualClock>();
  const auto t0 = std::chrono::system_clock::now();
  // Publishing planned the next hour; the manual clock's tick an hour on fires it.
  ASSERT_EQ(sch::load(dir()).size(), 1u);
  // Adding 61 minutes passes the next full hour from any starting point: planned at 10:05 for
  // 11:00, the tick comes at 11:06. The answer is the number of workflows fired.
  EXPECT_EQ(sch::tick(app_, clock, t0 + std::chrono::minutes(61)), 1u);
  // The fire runs in its own task: wait (bounded) for the run to end.
  std::optional<eng::Run> run;
  // At most 1000 rounds with a pause of 10 ms, so about ten seconds of pauses. A run that ends in
  // any status but success is passed over and shows up as a timeout.
  for (int i = 0; i < 1000 && !run; ++i) {
    for (const auto& line : wf::WorkflowStore(dir()).list_runs(id))
      if (line.value("status", "") == "success")
        run = wf::WorkflowStore(dir()).get_run(id, line["id"].get<std::string>());
    if (!run) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(run) << "the routine's workflow did not finish";
  Json routine_result;
  // The node ids of the system workflow are not known here, so the routine's output is recognised
  // by its shape: a key ending in ".result" that holds an object of kind "routine".
  for (const auto& [name, value] : run->context.items())
    if (name.ends_with(".result") && value.is_object() && value.value("kind", "") == "routine") routine_result = value;
  ASSERT_TRUE(routine_result.is_object()) << run->context.dump();
  EXPECT_EQ(routine_result["ok"], true) << routine_result;
  EXPECT_EQ(routine_result["routine"], "r1");
  // The routine's turn runs on in the session the node reports, against the fake provider.
  const std::string sid = routine_result["session_id"].get<std::string>();
  // The workflow's run can end before the routine's turn has reached the provider, so this needs a
  // wait of its own.
  for (int i = 0; i < 1000 && fake_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fake_.requests().size(), 1u);
  EXPECT_FALSE(messages(sid).empty());
}

}  // namespace
