// Against Debian's real chromium, headless. Every browser a test starts is stopped by the
// reaper at the end of the test, whatever the test's outcome.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"

using namespace dererir_ude::cdp;
using core::json::Json;

namespace {

bool have_chromium() { return std::filesystem::exists("/usr/bin/chromium"); }

// --no-sandbox stands here twice so that LaunchDriveAndKill can check that the launch passes it to
// the browser only once.
browser::BrowserLaunchConfig test_config() {
  browser::BrowserLaunchConfig c;
  c.executable_path = "/usr/bin/chromium";
  c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic", "--no-sandbox"};
  return c;
}

// Holds plain pointers, so it must be declared after the LaunchedChrome it names: locals are
// destroyed in reverse order, and kill_tree then still finds a live object, also when an ASSERT
// returns early.
struct Reaper {
  std::vector<browser::LaunchedChrome*> browsers;
  ~Reaper() {
    for (auto* b : browsers) b->kill_tree();
  }
};

std::string ps_args(uint32_t pid) {
  core::process::Options o;
  o.argv = {"ps", "-o", "args=", "-p", std::to_string(pid)};
  auto r = core::process::run(o);
  return r ? r->out : "";
}

}  // namespace

TEST(CdpChromium, LaunchDriveAndKill) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto launched = browser::launch_chrome(test_config());
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  Reaper reaper{{&*launched}};
  // The browser's own json/version names the same endpoint that the launch reported.
  auto resolved = client::CdpClient::resolve_debugger_url(launched->http_url);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(*resolved, launched->ws_url);
  // replace changes http_url in place, turning the leading "http" into "ws", so the lookup through
  // http_url has to come before this line.
  EXPECT_EQ(launched->ws_url.rfind(launched->http_url.replace(0, 4, "ws") + "/devtools/browser/", 0), 0u)
      << launched->ws_url;
  std::string args = ps_args(launched->pid);
  size_t first = args.find("--disable-field-trial-config");
  size_t tail = args.find("--headless=new --user-data-dir=");
  size_t extras = args.find("--profile-directory=Default --remote-debugging-port=0 --no-sandbox --disable-gpu --disable-quic");
  EXPECT_TRUE(first != std::string::npos && tail > first && extras > tail) << args;
  EXPECT_EQ(args.find("--no-sandbox"), args.rfind("--no-sandbox")) << args;
  std::string profile = launched->owned_profile_dir;
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(std::filesystem::status(profile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto cl = client::CdpClient::connect(launched->ws_url, 30.0);
  ASSERT_TRUE(cl.ok()) << cl.error().message;
  auto c = *cl;
  auto target = c->send("Target.createTarget", Json{{"url", "about:blank"}});
  ASSERT_TRUE(target.ok()) << target.error().message;
  std::string target_id = (*target->result)["targetId"];
  auto attach = c->send("Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}});
  ASSERT_TRUE(attach.ok()) << attach.error().message;
  // Ids count up from 1 for a new client: Target.createTarget took 1, so this command is 2.
  EXPECT_EQ(attach->id, 2);
  std::string session = (*attach->result)["sessionId"];
  auto two = c->evaluate(session, "1+1", true, false);
  ASSERT_TRUE(two.ok()) << two.error().message;
  EXPECT_EQ((*two)["result"]["value"], 2);
  // A script that throws is still a successful command; the exception comes back inside the
  // result, unlike the unknown method below, which fails the call itself.
  auto thrown = c->evaluate(session, "throw new Error('x')", true, false);
  ASSERT_TRUE(thrown.ok());
  EXPECT_TRUE(thrown->contains("exceptionDetails"));
  auto bad = c->send("No.suchMethod", Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("CDP error for No.suchMethod: ", 0), 0u);
  auto png = c->capture_screenshot(session, "png", std::nullopt, false);
  ASSERT_TRUE(png.ok()) << png.error().message;
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Three commands that never settle, then the browser dies under them.
  std::vector<std::string> errors(3);
  std::vector<std::jthread> waiters;
  // Each call stays open on a promise that never resolves. The wait for three pending commands
  // below makes sure that the kill hits all of them in flight.
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      auto r = c->evaluate(session, "new Promise(() => {})", true, true);
      errors[i] = r.ok() ? "ok" : r.error().message;
    });
  while (c->pending_count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(static_cast<pid_t>(launched->pid), SIGKILL);
  // Destroying a jthread joins it, so every message is written before the loop below reads it.
  waiters.clear();
  for (const auto& e : errors) EXPECT_EQ(e, "CDP error for Runtime.evaluate: websocket closed");
  EXPECT_EQ(c->pending_count(), 0u);

  // The main process is already dead here, yet the call still has to remove the profile directory
  // and clear child. The reaper repeats it at the end, so a second call must be harmless.
  launched->kill_tree();
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_FALSE(launched->child);
}

TEST(CdpChromium, LaunchFailureTexts) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  auto cfg = test_config();
  cfg.executable_path = "/bin/false";
  auto r = browser::launch_chrome(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("chromium exited immediately (", 0), 0u) << r.error().message;

  // A browser file that may not be run: the system's own reason, not "No such file".
  auto plain = std::filesystem::temp_directory_path() / ("cdp-noexec-" + std::to_string(::getpid()));
  std::filesystem::copy_file("/usr/bin/chromium", plain, std::filesystem::copy_options::overwrite_existing);
  // Without any execute bit even root gets EACCES, so the result doesn't depend on the user who
  // runs the test.
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  auto noexec = test_config();
  noexec.executable_path = plain.string();
  auto denied = browser::launch_chrome(noexec);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message.find("Permission denied"), std::string::npos) << denied.error().message;
  int err = 0;
  EXPECT_TRUE(core::process::find_program(plain.string(), &err).empty());
  EXPECT_EQ(err, EACCES);
  std::filesystem::remove(plain);
  EXPECT_TRUE(core::process::find_program("/no/such/program", &err).empty());
  EXPECT_EQ(err, ENOENT);

  auto zero = test_config();
  // With no time to wait, the real browser is given up while it is still running, so the text
  // differs from that of the early exit above.
  zero.startup_timeout_secs = 0;
  auto z = browser::launch_chrome(zero);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message.rfind("chromium did not open its debugging port within 0s while running — ", 0), 0u)
      << z.error().message;

  auto dir = std::filesystem::temp_directory_path() / ("cdp-stale-" + std::to_string(::getpid()));
  // The port file written below names port 1, where no browser is expected to answer. The attach
  // must return nothing and also delete the file, so a dead browser's port isn't read again.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "DevToolsActivePort") << "1\n/devtools/browser/x\n"; }
  EXPECT_FALSE(browser::try_attach_running(dir.string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "DevToolsActivePort"));
  std::filesystem::remove_all(dir);
}
