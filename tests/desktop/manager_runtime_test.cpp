// The headless manager's embedded UI runtime: a GTK loop on its own thread beside the
// serving manager, under a private display, and its absence without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "desktop_session.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "page_server.hpp"
#include "process_support.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"
#include "x11_close.hpp"

namespace {

namespace fs = std::filesystem;

// Pairs the spawned process with the port it was told to serve on. After a failed spawn the port
// is still set while `child` stays default-constructed.
struct Manager {
  core::process::Child child;
  uint16_t port = 0;
};

// Returns as soon as the process is spawned, so callers go through wait_healthy before sending
// requests. A failed spawn is only a non-fatal expectation here; the caller's ASSERT on
// wait_healthy is what ends the test.
Manager start_manager(const fs::path& data, std::vector<std::pair<std::string, std::string>> env,
                      std::vector<std::string> remove = {}) {
  Manager m;
  m.port = testing_support::free_port();
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(m.port), "--hostname", "127.0.0.1"};
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}};
  for (auto& kv : env) o.env_set.push_back(kv);
  // Keeps these settings of the test runner's own environment from reaching the child; `remove`
  // adds the variables that a single test wants gone as well.
  o.env_remove = {"TOLVANE_MANAGER", "TOLVANE_KEEP_MANAGER", "TOLVANE_NO_DAEMON", "TOLVANE_DIST", "TOLVANE_SURFACE"};
  for (auto& r : remove) o.env_remove.push_back(r);
  auto c = core::process::spawn(o);
  EXPECT_TRUE(c.ok());
  if (c.ok()) m.child = std::move(*c);
  return m;
}

bool healthy(uint16_t port) {
  auto r = test_client::get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
  return r.status == 200;
}

// 300 tries with 50 ms pauses give the manager at least 15 seconds to come up, plus the time the
// requests themselves take.
bool wait_healthy(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (healthy(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  // With an error code, opening the directory of a process that has gone yields an empty range
  // instead of throwing.
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    // getline drops the newline that ends `comm`, so the names can be compared exactly. A thread
    // that ends before its file is opened leaves an empty name in the list.
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

// Reads until 100 ms pass without data, the writer's end is closed or the read fails. The tests
// call it after the child has exited, so everything the child wrote is already in the pipe.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

using core::json::Json;
using testing_support::FakeReply;
using testing_support::FakeToolCall;

constexpr const char* kNoRuntime =
    "No embedded UI runtime in this process — the browser engine needs the TolVane desktop app (or a manager started "
    "with an embedded runtime). Headless Chromium/CDP was removed.";

// A fake provider whose agent steps call the browser tool with `calls` in order, then end
// the turn; every other request (title, classifier) gets a plain text.
struct ScriptedProvider {
  // The handler captures `this`, so the object has to stay at the address where it was built.
  explicit ScriptedProvider(std::vector<Json> calls) : queue(calls.begin(), calls.end()) {
    fake.on_request([this](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      // An agent step is recognised by the raw text of its stop list, so the match depends on JSON
      // written without spaces.
      if (!r.stream || r.body.find("\"stop\":[\"Observation:\"") == std::string::npos) return FakeReply::text("CONTINUE");
      // The queue and the counter change under one lock, so overlapping steps each take a
      // different call and id. With two queued calls the steps get c1, then c2, and the third gets
      // the final answer.
      std::lock_guard g(mu);
      if (queue.empty()) return FakeReply::text("<final>Done.</final>");
      Json next = queue.front();
      queue.pop_front();
      return FakeReply::text("").with_tool_call(FakeToolCall{"c" + std::to_string(++n), "browser", next.dump()});
    });
  }
  void register_in(const fs::path& data) {
    // The model id stored here has to equal the `model_id` that run_turn sends.
    stores::providers::ProviderStore store(data / "config");
    auto p = store.create_provider("fake", fake.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }
  // Whether a step request carried `text` (tool results go back to the model this way).
  bool carried(const std::string& text) {
    // The search runs over the raw JSON body, so `text` must be in escaped form: a line break is
    // written as backslash and n, and a quote has a backslash before it.
    for (const auto& r : fake.requests())
      if (r.stream && r.body.find(text) != std::string::npos) return true;
    return false;
  }
  testing_support::FakeProvider fake;
  std::mutex mu;
  std::deque<Json> queue;
  int n = 0;
};

// Runs one chat turn and waits until its session is idle again.
bool run_turn(uint16_t port, const std::string& text) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  test_client::Call c;
  c.method = "POST";
  c.url = base + "/api/sessions";
  c.headers = {"Content-Type: application/json"};
  c.body = "{}";
  c.send_body = true;
  auto created = core::json::parse(test_client::request(c).body);
  if (!created || !created->contains("id")) return false;
  std::string sid = created->at("id").get<std::string>();
  // The same call object is reused: method, header and `send_body` carry over, and only the
  // address and body change.
  c.url = base + "/api/chat";
  c.body = Json{{"session_id", sid}, {"content", text}, {"model_id", "fake-model"}}.dump();
  if (test_client::request(c).status != 200) return false;
  // 1500 rounds of 40 ms allow about a minute for the turn. A session list that does not parse
  // only costs one round.
  for (int i = 0; i < 1500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto list = core::json::parse(test_client::get(base + "/api/sessions").body);
    if (!list) continue;
    for (const auto& s : *list)
      if (s.value("id", "") == sid && s.value("state", "") == "idle") return true;
  }
  return false;
}

// Mapped top-level windows titled exactly `title`.
std::vector<std::string> mapped_windows(const testing_support::DesktopSession& session, const std::string& title) {
  // The anchors keep longer titles from matching. `title` is used as a regular expression, so
  // special characters in it would need escaping. The exit status is not looked at: no output
  // simply means no windows.
  auto r = session.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// The spike kept as a regression: GTK on the "tolvane-ui-runtime" thread while the main
// thread serves, a browser tool call through it, windows closing without ending anything.
TEST(ManagerUiRuntime, BrowserToolRunsOnTheRuntimeThreadWhileTheManagerServes) {
  // Declared first and so destroyed last, after the manager handle, the provider and the page
  // server.
  std::optional<testing_support::DesktopSession> session;
  if (auto why = testing_support::DesktopSession::start(session)) GTEST_SKIP() << *why;
  auto dir = core::TempDir::create("tolvane-mgr-ui");
  ASSERT_TRUE(dir);
  PageServer pages(std::map<std::string, std::string>{{"/spike", "<title>Spike</title><body><h1>Loaded on the runtime</h1><a href=\"/x\">Next</a></body>"}});
  // Two scripted steps: the first loads the page and the second brings up the window that the end
  // of the test closes. The third step finds the queue empty and ends the turn.
  ScriptedProvider provider(std::vector<Json>{Json{{"operation", "open"}, {"url", pages.url("/spike")}},
                             Json{{"operation", "handoff"}, {"reason", "look"}}});
  provider.register_in(dir->path());
  auto env = session->env();
  env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  // Files written under the home folder land in the temporary directory.
  env.emplace_back("HOME", dir->path().string());
  Manager m = start_manager(dir->path(), env);
  ASSERT_TRUE(wait_healthy(m.port));
  bool runtime = false;
  // The thread may appear after the health probe first answers, so it is given up to 5 seconds.
  for (int i = 0; i < 200 && !runtime; ++i) {
    auto names = thread_names(m.child.pid());
    runtime = std::find(names.begin(), names.end(), "tolvane-ui-runt") != names.end();  // comm keeps 15 bytes
    if (!runtime) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(runtime);

  // The health probe keeps answering while the page loads on the GTK thread.
  std::atomic<int> probes{0}, failures{0};
  // If the ASSERT below returns early, the jthread's destructor requests the stop and joins. The
  // counters are declared before it, so they outlive the thread that refers to them.
  std::jthread prober([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ++probes;
      if (!healthy(m.port)) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(run_turn(m.port, "Open the page."));
  prober.request_stop();
  prober.join();
  // Without a minimum number of probes, zero failures would prove nothing.
  EXPECT_GT(probes.load(), 3);
  EXPECT_EQ(failures.load(), 0);
  std::string url = pages.url("/spike");
  EXPECT_TRUE(provider.carried("URL: " + url + "\\nTitle: Spike\\nbody: Loaded on the runtime"));
  EXPECT_TRUE(provider.carried("[1]<a role=\\\"link\\\"> \\\"Next\\\""));
  if (::testing::Test::HasFailure()) {
    // What the tool answered instead.
    for (const auto& r : provider.fake.requests())
      if (r.stream && r.json.contains("messages"))
        for (const auto& msg : r.json["messages"])
          if (msg.value("role", "") == "tool") ADD_FAILURE() << msg.dump().substr(0, 1500);
  }

  // The hand-over showed the engine's own window; closing it, the runtime's last shown
  // window, leaves the manager running.
  std::vector<std::string> shown;
  for (int i = 0; i < 250 && shown.empty(); ++i) {
    shown = mapped_windows(*session, "TolVane Browser");
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(desktop_test::send_close_request(session->display(), std::stoul(shown[0])));
  bool closed = false;
  for (int i = 0; i < 250 && !closed; ++i) {
    closed = mapped_windows(*session, "TolVane Browser").empty();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  // Leaves time for an exit set off by the closed window to happen, so that the checks below would
  // notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(m.child.try_wait());
  EXPECT_TRUE(healthy(m.port));

  ::kill(m.child.pid(), SIGTERM);
  auto status = m.child.wait();
  // Code 0 means the manager handled SIGTERM and shut down by itself.
  EXPECT_EQ(status.code, 0) << status.describe();
  std::string err = drain(m.child.stderr_fd());
  EXPECT_EQ(err.find("embedded UI runtime unavailable"), std::string::npos) << err;
}

TEST(ManagerUiRuntime, WithoutADisplayTheManagerRunsAndSaysSo) {
  auto dir = core::TempDir::create("tolvane-mgr-noui");
  ASSERT_TRUE(dir);
  ScriptedProvider provider(std::vector<Json>{Json{{"operation", "open"}, {"url", "http://127.0.0.1:9/"}}});
  provider.register_in(dir->path());
  // Both variables are removed because the test runner may itself have a display.
  Manager m = start_manager(dir->path(), {{"HOME", dir->path().string()}}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(wait_healthy(m.port));
  ASSERT_TRUE(run_turn(m.port, "Open the page."));
  // The text as the tool result carries it (the dash may travel escaped).
  std::string said = std::string(kNoRuntime);
  // The message is checked in two halves, before and after the dash, so the match holds whichever
  // way the dash is encoded.
  EXPECT_TRUE(provider.carried(said.substr(0, said.find(" —"))));
  EXPECT_TRUE(provider.carried(said.substr(said.find("the browser engine needs"))));
  ::kill(m.child.pid(), SIGTERM);
  auto status = m.child.wait();
  EXPECT_EQ(status.code, 0) << status.describe();
  std::string err = drain(m.child.stderr_fd());
  // The reason names DISPLAY as unset, which follows from its removal at the start of the manager.
  EXPECT_NE(err.find("tolvane: embedded UI runtime unavailable (no graphical display: DISPLAY=(unset)) — browser tools "
                     "are disabled in this process.\n"),
            std::string::npos)
      << err;
}

}  // namespace
