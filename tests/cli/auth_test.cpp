// `tolvane cli auth` against the maker's service faked on loopback: the device sign-in in
// process with its polls on a manual clock, the record it stores, the failures, and the real
// executable for status, sign-out and the opened browser address.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "auth_tolvane/auth.hpp"
#include "canned_server.hpp"
#include "cli/auth.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fake_maker.hpp"
#include "harness.hpp"
#include "manager_process/lock.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeMaker;
using testing_support::MakerAnswer;

// A complete answer with a numeric id. It carries both a name and an email, so the tests can tell
// which of them is shown.
constexpr const char* kToken = R"({"api_token":"tok-1","refresh_token":"ref-1","user":{"id":42,"phone":"+100",)"
                               R"("language":"fa","display_name":"Dana","email":"d@example.com"}})";
// In the device flow this 400 means "not yet": the sign-in has to poll again instead of failing.
const MakerAnswer kPending{400, R"({"error":"authorization_pending"})"};

// Joins a fake service, a manual clock and captured output, so that a whole sign-in runs in
// process without real waits or a real browser.
class Auth : public testing_support::DataDirTest {
 protected:
  // Runs `work` on a thread while the manual clock is moved to each wait's deadline in turn;
  // the seconds the clock moved are kept in `waited`.
  int pumped(const std::function<int()>& work) {
    // Atomic because the loop reads it while the worker runs. The exit code can stay a plain int:
    // it is read only after the join.
    std::atomic<bool> done{false};
    int code = -1;
    const auto start = clock.now();
    std::thread t([&] {
      code = work();
      done = true;
    });
    // Measured on the real clock, since the manual one moves only when the loop below moves it and
    // so cannot limit the loop.
    const auto limit = std::chrono::steady_clock::now() + 60s * testing_support::kTimeScale;
    while (!done && std::chrono::steady_clock::now() < limit) {
      clock.advance_to_next_deadline();
      // Gives the worker real time to handle an answer and enter its next wait before the clock
      // moves again.
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    // Counts manual time, so a sign-in that waits 15 seconds reports 15 although it takes far less
    // in reality.
    waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
    return code;
  }
  // An empty base means the fixture's own fake; another address lets a test aim at a different or
  // dead service.
  int sign_in(const std::string& base = "") {
    cli::cmd::SignIn s;
    s.base = base.empty() ? maker.base_url() : base;
    s.data_dir = dir();
    s.clock = &clock;
    // Records the address instead of starting a browser. This runs on the worker thread, and the
    // tests read the list only after pumped has joined it.
    s.open_url = [this](const std::string& url) { opened.push_back(url); };
    s.out = &out;
    s.err = &err;
    return pumped([&] { return cli::cmd::sign_in(s); });
  }
  size_t polls() { return maker.count("POST", "/api/auth/device/token"); }
  fs::path auth_file() { return dir() / "config" / "auth.json"; }

  FakeMaker maker;
  core::ManualClock clock;
  // Text gathers here across calls, so a test that signs in several times clears it between runs.
  cli::StringWriter out, err;
  std::vector<std::string> opened;
  long waited = 0;
};

TEST_F(Auth, PendingTwiceThenSignedIn) {
  // Queued answers are handed out in order, one for each poll.
  maker.push_device_token(kPending);
  maker.push_device_token(kPending);
  maker.push_device_token({200, kToken});
  const mode_t old_mask = ::umask(0);  // the file's mode comes from the write itself
  EXPECT_EQ(sign_in(), 0) << err.text;
  ::umask(old_mask);
  EXPECT_EQ(out.text, "To authenticate, open the following URL in your browser:\n\n    " + maker.base_url() +
                          "/device\n\nAnd enter the code: ABCD-1234\n\nLogin successful.\nLogged in as: Dana\n");
  EXPECT_EQ(err.text, "Waiting for authorization...\n");
  // The opened address carries the code in its query, while the printed one does not, because
  // there the user types the code by hand.
  EXPECT_EQ(opened, std::vector<std::string>{maker.base_url() + "/device?user_code=ABCD-1234"});
  EXPECT_EQ(polls(), 3u);
  // Each of the three polls comes after a five-second wait, the first one included: 5 + 5 + 5.
  EXPECT_EQ(waited, 15);
  for (const auto& r : maker.requests()) {
    if (r.path == "/api/auth/device/token")
      EXPECT_EQ(r.body, R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":"dev-1"})");
  }

  struct stat st{};
  ASSERT_EQ(::stat(auth_file().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the record, as it holds
  // both tokens. With the process mask at 0, a file created as 0666 would show up here as 0666.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto auth = auth_tolvane::load_auth(dir());
  EXPECT_EQ(auth.base_url, maker.base_url() + "/v1");
  EXPECT_EQ(auth.api_token, "tok-1");
  EXPECT_EQ(auth.refresh_token, "ref-1");
  EXPECT_EQ(auth.user_id, 42);
  EXPECT_EQ(auth.display_name, "Dana");
  EXPECT_EQ(auth.email, "d@example.com");
  EXPECT_EQ(auth.phone, "+100");
  EXPECT_EQ(auth.language, "fa");
  ASSERT_TRUE(auth.logged_in_at);
  EXPECT_NE(auth.logged_in_at->find("+00:00"), std::string::npos);
  // The token goes into the record and must not appear on the terminal.
  EXPECT_EQ(out.text.find("tok-1"), std::string::npos);
}

TEST_F(Auth, SlowDownWaitsTenSecondsOnce) {
  maker.push_device_token({400, R"({"error":"slow_down"})"});
  maker.push_device_token(kPending);
  maker.push_device_token({200, R"({"api_token":"t","user":{"id":"7","email":"e@x"}})"});
  EXPECT_EQ(sign_in(), 0) << err.text;
  EXPECT_EQ(polls(), 3u);
  // The first wait is 5 seconds, slow_down makes the next one 10, and the pending answer after it
  // brings back 5, which gives 20 in all.
  EXPECT_EQ(waited, 5 + 10 + 5);
  const auto auth = auth_tolvane::load_auth(dir());
  EXPECT_FALSE(auth.user_id);  // an id given as text is no id
  // Without a display name the email is shown instead.
  EXPECT_NE(out.text.find("Logged in as: e@x\n"), std::string::npos);
}

TEST_F(Auth, FailuresStoreNothing) {
  struct Case {
    // Empty keeps the fake's usual answer to the first request. The cases that set it fail before
    // any poll, so they queue no token answer.
    std::optional<MakerAnswer> authorize;
    std::optional<MakerAnswer> token;
    std::string error;  // the standard error after the waiting line, or the whole of it
    // True when the sign-in got far enough to print the address and the waiting line.
    bool prompted;
  };
  // A polling error shows its body as parsed JSON, so the space in the "weird" body disappears and
  // "not json" becomes null, whereas a failed first request shows its body as received. A 200
  // status alone is not enough either: without a token, or without a complete device code, the
  // sign-in still fails.
  const std::vector<Case> cases = {
      {std::nullopt, MakerAnswer{400, R"({"error":"access_denied"})"}, "error: authorization denied in the browser\n", true},
      {std::nullopt, MakerAnswer{400, R"({"error":"expired_token"})"},
       "error: the code expired before you approved it — run `tolvane cli auth login` again\n", true},
      {std::nullopt, MakerAnswer{403, R"({"error": "weird"})"},
       "error: unexpected response (HTTP 403 Forbidden): {\"error\":\"weird\"}\n", true},
      {std::nullopt, MakerAnswer{502, "not json"}, "error: unexpected response (HTTP 502 Bad Gateway): null\n", true},
      {std::nullopt, MakerAnswer{200, R"({"user":{"id":1}})"}, "error: login succeeded but no token returned\n", true},
      {MakerAnswer{500, "boom"}, std::nullopt, "error: device authorize failed (HTTP 500 Internal Server Error): boom\n",
       false},
      {MakerAnswer{200, "<html>"}, std::nullopt, "error: server did not return a device code\n", false},
      {MakerAnswer{200, R"({"device_code":"d"})"}, std::nullopt, "error: server did not return a device code\n", false},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps queued answers and settings from leaking into the next one.
    FakeMaker fresh;
    if (c.authorize) fresh.set_device_authorize(*c.authorize);
    if (c.token) fresh.push_device_token(*c.token);
    out.text.clear();
    err.text.clear();
    opened.clear();
    EXPECT_EQ(sign_in(fresh.base_url()), 1) << c.error;
    EXPECT_EQ(err.text, (c.prompted ? "Waiting for authorization...\n" : "") + c.error);
    EXPECT_EQ(out.text.empty(), !c.prompted) << out.text;
    // All cases share one data directory, so a record written by any of them would be noticed
    // here.
    EXPECT_FALSE(fs::exists(auth_file())) << c.error;
  }
  // Nothing listens on the address.
  std::string dead;
  {
    // The fake supplies a real loopback address and is destroyed at the end of this block, which
    // leaves the address without a listener.
    FakeMaker gone;
    dead = gone.base_url();
  }
  err.text.clear();
  EXPECT_EQ(sign_in(dead), 1);
  // Only the start is compared, because the reason after it depends on the system. The waiting
  // line is absent, as no code was ever received.
  EXPECT_EQ(err.text.rfind("error: could not reach " + dead + ": ", 0), 0u) << err.text;
}

TEST_F(Auth, RecordThatCannotBeSavedIsReported) {
  // An earlier record stays as it was; a config folder that is a file cannot take one.
  cli_test::write_file(dir() / "config", "not a folder");
  maker.push_device_token({200, kToken});
  // The service does hand over a token here, so the exit code of 1 comes from the failed save
  // alone, and success must not be announced before the record is stored.
  EXPECT_EQ(sign_in(), 1);
  EXPECT_EQ(err.text.rfind("Waiting for authorization...\nerror: could not save the sign-in: ", 0), 0u) << err.text;
  EXPECT_EQ(out.text.find("Login successful."), std::string::npos);
}

TEST_F(Auth, TokenStaysWithTheServiceThatIssuedIt) {
  FakeMaker other;  // the built-in service of this run
  const std::string other_url = other.base_url();
  // The environment names one service and --api the other, so a request sent to the wrong one
  // would be recorded by "other".
  cli_test::ScopedEnv api("TOLVANE_MAKER_API_URL", other_url.c_str());
  maker.push_device_token({200, kToken});
  // Goes through the argument parser, unlike sign_in. The --no-browser flag matters because no
  // recording open_url is installed on this path.
  const int code = pumped([&] { return cli::cmd::run_auth({"login", "--api", maker.base_url(), "--no-browser"}, clock); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(auth_tolvane::load_auth(dir()).base_url, maker.base_url() + "/v1");
  // The model sync ran before the command returned, against the issuing service.
  ASSERT_EQ(maker.count("GET", "/v1/models"), 1u);
  for (const auto& r : maker.requests()) {
    if (r.path == "/v1/models") EXPECT_EQ(r.authorization, "Bearer tok-1");
  }
  stores::providers::ProviderStore store(dir() / "config");
  // Without this flag the test would pass when the provider is missing, since the checks inside
  // the loop would never run.
  bool found = false;
  for (const auto& p : store.list())
    if (p.name == "Tolvane") {
      found = true;
      EXPECT_EQ(p.base_url, maker.base_url() + "/v1");
      EXPECT_EQ(p.models.size(), 3u);
    }
  EXPECT_TRUE(found);
}

// While a manager owns the data directory its provider store is the one that counts: the
// sign-in asks the manager to refresh the models instead of writing the store itself.
TEST_F(Auth, ManagerRefreshesTheModelsWhenItOwnsTheData) {
  // Plays the running manager: it accepts the refresh request and keeps what it received.
  CannedServer manager(http_answer(200, R"({"ok":true,"added":3})"));
  cli_test::write_file(dir() / "manager.lock", manager_process::lock_text(manager.port(), "127.0.0.1"));
  // Confirms the setup first. If the lock were not recognised, the command would sync the models
  // itself and the later checks would fail for a misleading reason.
  ASSERT_TRUE(manager_process::lock_owner_running());
  maker.push_device_token({200, kToken});
  // No "login" word here: flags alone start a sign-in too.
  const int code = pumped([&] { return cli::cmd::run_auth({"--api", maker.base_url(), "--no-browser"}, clock); });
  EXPECT_EQ(code, 0);
  auto seen = manager.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("POST /api/tolvane/refresh-models HTTP/1.1\r\n", 0), 0u) << seen[0];
  // The command neither fetches the models nor creates the provider file, but it still writes the
  // sign-in record itself.
  EXPECT_EQ(maker.count("GET", "/v1/models"), 0u);
  EXPECT_FALSE(fs::exists(dir() / "config" / "providers.json"));
  EXPECT_TRUE(auth_tolvane::load_auth(dir()).signed_in());
}

TEST_F(Auth, StatusAndLogoutThroughTheExecutable) {
  cli_test::RunOptions o;
  auto not_in = cli_test::run_cli({"auth", "status"}, o);
  // A non-zero code lets a script test for a sign-in without reading the text.
  EXPECT_EQ(not_in.code, 1);
  EXPECT_EQ(not_in.out, "Not logged in. Run `tolvane cli auth login`.\n");

  // Writing the record directly lets the executable be tested without any service. No display name
  // is set, so the email is what gets printed.
  auth_tolvane::TolvaneAuth a;
  a.api_token = "secret-token";
  a.email = "e@x";
  a.user_id = 9;
  ASSERT_TRUE(auth_tolvane::write_auth(dir(), a).ok());
  for (const char* word : {"status", "whoami"}) {
    auto r = cli_test::run_cli({"auth", word}, o);
    EXPECT_EQ(r.code, 0);
    // Both words give the same output, and the exact comparison also proves that the token is not
    // printed.
    EXPECT_EQ(r.out, "Logged in as: e@x\n\tuser_id: 9\n");
  }
  // A record with an empty token still exists on disk but does not count as signed in.
  a.user_id.reset();
  a.api_token = "";
  ASSERT_TRUE(auth_tolvane::write_auth(dir(), a).ok());
  EXPECT_EQ(cli_test::run_cli({"auth", "whoami"}, o).code, 1);

  for (int i = 0; i < 2; ++i) {  // also without a record to remove
    auto r = cli_test::run_cli({"auth", "logout"}, o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Logged out.\n");
    EXPECT_FALSE(fs::exists(auth_file()));
  }
}

// The real executable opens the verification address through xdg-open; interrupted while it
// waits, it leaves no record behind.
TEST_F(Auth, ExecutableOpensTheAddressInTheBrowser) {
  fs::create_directories(dir() / "bin");
  const fs::path log = dir() / "opened.txt";
  // Stands in for the desktop opener and saves its first argument. printf adds no line feed, so
  // the file can be compared with the address exactly.
  cli_test::write_file(dir() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + log.string() + "'\n");
  fs::permissions(dir() / "bin" / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  core::process::Options opts;
  opts.argv = {TOLVANE_BINARY, "cli", "auth", "--api", maker.base_url()};
  opts.env_set = {{"TOLVANE_NO_DAEMON", "1"}, {"PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  auto child = core::process::spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().message;
  // The child runs on its own real clock, so this waits in real time until the opener has written
  // its file.
  const auto limit = std::chrono::steady_clock::now() + 20s * testing_support::kTimeScale;
  while (cli_test::read_file(log).empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  // Must come before the read loop: that loop ends only when the pipe closes, and the child would
  // otherwise keep it open while polling.
  child->kill_group(SIGTERM);
  std::string printed;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) printed.append(buf, size_t(n));
  (void)child->wait();
  EXPECT_EQ(cli_test::read_file(log), maker.base_url() + "/device?user_code=ABCD-1234");
  EXPECT_NE(printed.find("And enter the code: ABCD-1234\n"), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(auth_file()));
}

}  // namespace
