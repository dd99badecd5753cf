// `tolvane cli` makes sure of a background manager before it answers: the built executable
// with a temporary data directory, the fake provider stored as its model, and the manager
// port moved off 8090 with TOLVANE_CLI_MANAGER_PORT so parallel runs never meet.
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "manager_process/probe.hpp"
#include "stores/providers.hpp"

namespace {

using core::json::Json;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using namespace std::chrono_literals;

// Holds the streamed model requests until opened; opened again when it goes, so the fake
// provider never waits on it while shutting down.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

class CliManagerTest : public BinaryTest {
 protected:
  void SetUp() override {
    BinaryTest::SetUp();
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake_.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }

  Env cli_env() const { return {{"TOLVANE_CLI_MANAGER_PORT", port_text()}, {"HOME", dir().string()}}; }

  std::optional<Json> lock_json() const {
    auto j = core::json::parse(testing_support::read_file(lock()));
    if (!j || !j->is_object()) return std::nullopt;
    return *j;
  }
  pid_t lock_pid() const {
    auto j = lock_json();
    if (!j || !j->contains("pid") || !(*j)["pid"].is_number_unsigned()) return 0;
    return static_cast<pid_t>((*j)["pid"].get<uint64_t>());
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  Json post(const std::string& path, const Json& body) {
    test_client::Call c;
    c.method = "POST";
    c.url = url(path);
    c.headers = {"Content-Type: application/json"};
    c.body = body.dump();
    c.send_body = true;
    auto r = test_client::request(c);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    auto j = core::json::parse(r.body);
    return j ? *j : Json();
  }

  // The state the manager's session list gives `sid` ("" when it cannot be read).
  std::string session_state(const std::string& sid) {
    auto r = test_client::get(url("/api/sessions"));
    auto list = core::json::parse(r.body);
    if (!list || !list->is_array()) return "";
    for (const auto& s : *list)
      if (s.value("id", "") == sid) return s.value("state", "");
    return "";
  }

  bool wait_state(const std::string& sid, const std::string& want) {
    for (int i = 0; i < 1000; ++i) {
      if (session_state(sid) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Ends the manager the lock names, as a user's `kill` would.
  void stop_locked_manager() {
    pid_t pid = lock_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_manager_down());
  }

  FakeProvider fake_;
};

TEST_F(CliManagerTest, OneShotStartsAManagerAndKeepsStandardOutputForTheAnswer) {
  fake_.push(FakeReply::text("Paris is the capital of France.").with_usage({.input = 10, .output = 7}).split(5));
  auto first = run({"cli", "What is the capital of France?"}, cli_env());
  EXPECT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(first.out, "Paris is the capital of France.\n");
  EXPECT_TRUE(first.err.starts_with("TolVane manager running in the background on :" + port_text() + ".\n"))
      << first.err;

  // The manager outlives the terminal: its lock names a live process, and it answers the
  // health probe in the manager role.
  pid_t pid = lock_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing_support::process_alive(pid));
  auto health = test_client::get(url("/api/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","role":"manager"})");

  // The next invocation finds it and says nothing about it.
  fake_.push(FakeReply::text("Rome.").split(2));
  auto second = run({"cli", "And of Italy?"}, cli_env());
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(second.out, "Rome.\n");
  EXPECT_EQ(second.err.find("TolVane manager"), std::string::npos) << second.err;
  EXPECT_EQ(lock_pid(), pid);

  stop_locked_manager();
}

TEST_F(CliManagerTest, VersionAndHelpStartNothingAndNoDaemonSkipsTheManager) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cli", "version"},
                                               std::vector<std::string>{"cli", "-V"},
                                               std::vector<std::string>{"cli", "help"}}) {
    auto r = run(args, cli_env());
    EXPECT_EQ(r.status.code, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  Env no_daemon = cli_env();
  no_daemon.emplace_back("TOLVANE_NO_DAEMON", "1");
  auto listing = run({"cli", "sessions"}, no_daemon);
  EXPECT_EQ(listing.status.code, 0);
  EXPECT_EQ(listing.out, "No sessions yet.\n");
  EXPECT_EQ(listing.err, "");
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(manager_process::is_manager_up_on("127.0.0.1", port_));
}

TEST_F(CliManagerTest, FailingToStartAManagerStillAnswers) {
  fake_.push(FakeReply::text("Still here.").split(4));
  Env env = cli_env();
  env.emplace_back("TOLVANE_MANAGER", (dir() / "no-such-program").string());
  auto r = run({"cli", "hello"}, env);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "Still here.\n");
  EXPECT_TRUE(r.err.starts_with("tolvane: could not start the background manager (")) << r.err;

  // A manager port that is no port is reported and 8090 is used instead; with a program
  // that cannot start, nothing is left running there either.
  Env bad_port = env;
  bad_port[0].second = "70000";
  fake_.push(FakeReply::text("Again.").split(4));
  auto again = run({"cli", "hello"}, bad_port);
  EXPECT_EQ(again.out, "Again.\n");
  EXPECT_TRUE(again.err.starts_with("tolvane: TOLVANE_CLI_MANAGER_PORT \"70000\" is not a port — using 8090.\n"))
      << again.err;
}

TEST_F(CliManagerTest, ManagerOfAnotherBuildIsKeptWhileATurnRunsAndReplacedOnceIdle) {
  // The title and the other side calls answer at once; the turn's streamed reply waits for the gate.
  auto gate = std::make_shared<Gate>();
  fake_.on_request([gate](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Patience\"");
    if (!r.stream) return FakeReply::text("CONTINUE");
    gate->wait();
    return FakeReply::text("Done.").split(2);
  });
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->release(); }
  } opener{gate};

  auto o = options({"manager", "--port", port_text(), "--hostname", "127.0.0.1"}, {{"HOME", dir().string()}});
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto old = core::process::spawn(o);
  ASSERT_TRUE(old.ok()) << old.error().message;
  reaper_.add_pid(old->pid());
  ASSERT_TRUE(wait_manager_up());
  const pid_t old_pid = old->pid();
  ASSERT_EQ(lock_pid(), old_pid);

  Json session = post("/api/sessions", Json::object());
  const std::string sid = session.value("id", "");
  ASSERT_FALSE(sid.empty());
  post("/api/chat", Json{{"session_id", sid}, {"content", "Take your time."}, {"model_id", "fake-model"}});
  ASSERT_TRUE(wait_state(sid, "working"));

  // The lock now records another executable.
  auto lock_obj = lock_json();
  ASSERT_TRUE(lock_obj.has_value());
  (*lock_obj)["bin_len"] = 1;
  testing_support::write_file(lock(), lock_obj->dump());

  auto kept = run({"cli", "sessions"}, cli_env());
  EXPECT_EQ(kept.status.code, 0);
  EXPECT_EQ(kept.err, "TolVane manager on :" + port_text() +
                          " is an older build, but a chat turn is running on it — keeping it until no turn runs.\n");
  EXPECT_FALSE(old->try_wait().has_value());
  EXPECT_EQ(lock_pid(), old_pid);
  EXPECT_EQ(session_state(sid), "working");

  gate->release();
  ASSERT_TRUE(wait_state(sid, "idle"));

  auto replaced = run({"cli", "sessions"}, cli_env());
  EXPECT_EQ(replaced.status.code, 0);
  EXPECT_EQ(replaced.err, "TolVane manager on :" + port_text() +
                              " is an older build — restarting it so the fresh binary takes over.\n"
                              "TolVane manager running in the background on :" +
                              port_text() + ".\n");
  auto ended = old->wait();
  EXPECT_TRUE(ended.success()) << ended.describe();
  pid_t fresh = lock_pid();
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, old_pid);
  EXPECT_TRUE(wait_manager_up());

  stop_locked_manager();
}

}  // namespace
