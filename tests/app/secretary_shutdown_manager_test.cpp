// A real manager that signed a web app in through the login agent and handed it over to its
// headless watcher browser: however the manager is ended, no browser process of its profiles
// is left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "fake_webapp.hpp"
#include "manager_fixture.hpp"
#include "scripted_model.hpp"
#include "secretary/manager.hpp"

namespace {

using core::json::Json;
using Steady = std::chrono::steady_clock;

// Pids of the processes whose command line names a profile folder under `root`.
std::set<pid_t> browsers_under(const fs::path& root) {
  const std::string needle = "--user-data-dir=" + root.string();
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos && testing_support::process_alive(std::stoi(name)))
      out.insert(std::stoi(name));
  }
  return out;
}

std::string click(const std::string& target) {
  return core::json::dump_compact(
      Json{{"done", false}, {"note", ""}, {"action", {{"kind", "click"}, {"target", target}, {"value", ""}}}});
}

class ManagerBrowserShutdown : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  }

  // An OTP app on the fake web app, signed in by the login agent with the code typed by the
  // user, then handed to the watcher's headless browser; with `stop_at_code`, left waiting
  // for the code with the login agent's browser open.
  void sign_in(testing_support::FakeWebApp& web, bool stop_at_code = false) {
    model_.emplace(fake_);
    model_->rule("Reply with the single word: ok", "ok");
    model_->rule("You are the session judge", [](const std::string& prompt) {
      const bool in = prompt.find("Title: Fake Messenger - Chats") != std::string::npos;
      return core::json::dump_compact(Json{{"signedIn", in}, {"evidence", in ? "chat list" : "login form"}});
    });
    model_->rule("You are the sign-in driver", [](const std::string& prompt) {
      return click(testing_support::snapshot_index(prompt.substr(prompt.find("Current page snapshot:")), "button",
                                                   "id=next"));
    });
    {
      secretary::manager::SecretaryManager m(dir());
      auto cfg = m.load_for("default");
      cfg.secretary_mobile = "09120000000";
      ASSERT_TRUE(m.save_for("default", cfg).ok());
      secretary::webapp::WebApp app;
      app.id = "fake";
      app.title = "Fake";
      app.url = web.url("/");
      app.auth = "protected";
      app.login_mode = "otp";
      ASSERT_TRUE(m.save_webapp(app).ok());
    }
    start_manager();
    auto events = open_events("/api/events");
    Json started = call("POST", "/api/secretary/login/fake");
    ASSERT_EQ(started.value("status", ""), "logging_in") << started;
    const std::string sid = started.value("session_id", "");
    Json asked = wait_for(*events, "question.asked", std::chrono::seconds(90));
    ASSERT_TRUE(asked.is_object()) << "the code was never asked for";
    if (stop_at_code) return;
    call("POST", "/api/sessions/" + sid + "/questions/" + asked["request_id"].get<std::string>() + "/reply",
         Json{{"answers", {"12345"}}});
    // Connected: the login browser has been replaced by the watcher's headless one.
    auto status = [&] {
      auto app = secretary::manager::SecretaryManager(dir()).webapp_for("default", "fake");
      return app ? app->status : std::string();
    };
    const auto until = Steady::now() + std::chrono::seconds(90);
    while (status() != "connected" && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(status(), "connected");
    ASSERT_TRUE(eventually([&] { return session_idle(sid); }));
  }

  // Ends the manager with `end` and expects it gone, with every browser of its data folder,
  // within the manager's 10 s bound (plus a little for the exit itself).
  void expect_everything_ends(const std::function<void()>& end) {
    ASSERT_FALSE(browsers_under(dir()).empty()) << "no browser ran on the app's profile";
    const auto t0 = Steady::now();
    end();
    const auto deadline = t0 + std::chrono::seconds(13);
    bool exited = false;
    while (Steady::now() < deadline && !(exited = manager_->try_wait().has_value()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(exited) << "the manager did not exit within the bound";
    std::set<pid_t> left = browsers_under(dir());
    while (!left.empty() && Steady::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = browsers_under(dir());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the manager";
    for (pid_t p : left) ::kill(p, SIGKILL);
  }

  std::optional<testing_support::ScriptedModel> model_;
};

// How the manager is ended: a signal, or 0 for a shutdown request.
class ManagerBrowserShutdownBy : public ManagerBrowserShutdown, public ::testing::WithParamInterface<int> {};

TEST_P(ManagerBrowserShutdownBy, EndsEveryBrowserOfTheSignedInApp) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.steps = 2});
  sign_in(web);
  if (HasFatalFailure()) return;
  expect_everything_ends([&] {
    if (GetParam() != 0) ::kill(manager_->pid(), GetParam());
    else send("POST", "/api/shutdown");
  });
}

TEST_F(ManagerBrowserShutdown, ASigtermDuringTheSignInEndsTheLoginAgentsBrowser) {
  testing_support::FakeWebApp web(testing_support::FakeWebApp::Options{.steps = 2});
  sign_in(web, /*stop_at_code=*/true);
  if (HasFatalFailure()) return;
  expect_everything_ends([&] { ::kill(manager_->pid(), SIGTERM); });
}

INSTANTIATE_TEST_SUITE_P(Ends, ManagerBrowserShutdownBy, ::testing::Values(SIGTERM, SIGINT, 0),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm"
                                              : info.param == SIGINT ? "Sigint"
                                                                     : "ShutdownRequest");
                         });

}  // namespace
