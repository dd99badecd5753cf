// The sign-in endpoints on a real `tolvane manager` with a headless chromium, the loopback
// messenger and the scripted model: a login through the login agent whose one-time code the
// user gives in the login chat ends connected, and a login cancelled midway leaves its
// session idle and the app ready for a new login at once; a public app is connected, checked
// and logged out.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_webapp.hpp"
#include "manager_fixture.hpp"
#include "scripted_model.hpp"

namespace {

using core::json::Json;
namespace fs = std::filesystem;

std::string click(const std::string& target) {
  return core::json::dump_compact(
      Json{{"done", false}, {"note", ""}, {"action", {{"kind", "click"}, {"target", target}, {"value", ""}}}});
}

std::string judge(bool signed_in) {
  return core::json::dump_compact(Json{{"signedIn", signed_in}, {"evidence", signed_in ? "chat list" : "login form"}});
}

class SecretaryLoginTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    fs::create_directories(dir() / "bundled");
    model_.emplace(fake_);
    model_->rule("Reply with the single word: ok", "ok");
    model_->rule("You are the session judge", [](const std::string& prompt) {
      return judge(prompt.find("Title: Fake Messenger - Chats") != std::string::npos);
    });
    model_->rule("You are the sign-in driver", [](const std::string& prompt) {
      return click(testing_support::snapshot_index(prompt.substr(prompt.find("Current page snapshot:")), "button",
                                                   "id=next"));
    });
    start_manager(true, {{"TOLVANE_PLUGINS_DIR", (dir() / "bundled").string()}}, core::process::Stdio::Null,
                  core::process::Stdio::Inherit);
    send("POST", "/api/secretary/setup", Json{{"user_mobile", "09121111111"}, {"secretary_mobile", "09120000000"}});
    Json added = *core::json::parse(
        send("POST", "/api/secretary/apps", Json{{"name", "Fake"}, {"url", web_.url("/")}, {"login_mode", "otp"}}).body);
    ASSERT_EQ(added["app"]["id"], "fake");
  }
  Json app() {
    const Json status = *core::json::parse(send("GET", "/api/secretary/status", std::nullopt).body);
    return status["apps"][0];
  }
  std::string session_state(const std::string& sid) {
    auto got = core::json::parse(send("GET", "/api/sessions/" + sid, std::nullopt).body);
    return got ? (*got)["session"].value("state", "") : "";
  }
  // The login endpoint's agent answer; the login session's id.
  std::string login() {
    auto r = send("POST", "/api/secretary/login/fake", std::nullopt);
    Json a = *core::json::parse(r.body);
    EXPECT_EQ(a["status"], "logging_in");
    EXPECT_EQ(a["via"], "agent") << "a manager process has no desktop: the login agent signs in";
    EXPECT_EQ(a.get_ref<const Json::object_t&>().back().first, "ok");
    return a.value("session_id", "");
  }

  // The set-up stores the number in its canonical form, which the login page receives.
  testing_support::FakeWebApp web_{testing_support::FakeWebApp::Options{.phone = "+989120000000", .steps = 2}};
  std::optional<testing_support::ScriptedModel> model_;
};

TEST_F(SecretaryLoginTest, TheAgentsLoginWithTheUsersCodeEndsConnected) {
  const std::string sid = login();
  ASSERT_FALSE(sid.empty());
  auto events = open_events("/api/sessions/" + sid + "/events");
  Json asked = wait_for(*events, "question.asked", std::chrono::seconds(60));
  const Json& props = asked.contains("properties") ? asked["properties"] : asked;
  ASSERT_TRUE(props.contains("request_id")) << send("GET", "/api/sessions/" + sid, std::nullopt).body
                                             << app().dump();
  // While the agent holds the app's login slot a code typed through the code endpoint is
  // refused; the agent takes its code from the chat.
  EXPECT_EQ(core::json::parse(send("POST", "/api/secretary/login/fake/code", Json{{"code", "12345"}}, 400).body)
                ->at("error"),
            "a login/verify flow is already running for this app \u2014 wait for it to finish or press Stop.");
  send("POST", "/api/sessions/" + sid + "/questions/" + props["request_id"].get<std::string>() + "/reply",
       Json{{"answers", {"12345"}}});
  ASSERT_TRUE(eventually([&] { return app()["status"] == "connected"; })) << app().dump();
  EXPECT_EQ(app()["channel_id"], "secretary-fake");
  const auto log = web_.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "login Code ok"), 1);

  // A connected app can be learnt again: the answer comes at once with the new session.
  Json again = *core::json::parse(send("POST", "/api/secretary/apps/fake/reanalyze", std::nullopt).body);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["status"], "analyzing");
  EXPECT_TRUE(again["session_id"].is_string()) << again.dump();
  EXPECT_EQ(core::json::parse(send("POST", "/api/secretary/apps/fake/improve", Json{{"feature", " "}}, 400).body)
                ->at("error"),
            "improve requires a feature description");
}

TEST_F(SecretaryLoginTest, ACancelledLoginLeavesItsSessionIdleAndANewLoginStarts) {
  const std::string sid = login();
  ASSERT_FALSE(sid.empty());
  auto events = open_events("/api/events");
  Json cancelled = *core::json::parse(send("POST", "/api/secretary/login/fake/cancel", std::nullopt).body);
  EXPECT_EQ(cancelled["ok"], true);
  EXPECT_EQ(cancelled["secretary"]["apps"][0]["status"], "none");
  EXPECT_EQ(cancelled["secretary"]["apps"][0]["error"], "the login was cancelled.");
  EXPECT_FALSE(wait_for(*events, "secretary.updated", std::chrono::seconds(10)).is_null());
  EXPECT_EQ(session_state(sid), "idle");
  // The slot was freed: a new login is accepted at once, in a new session.
  const std::string again = login();
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, sid);
  send("POST", "/api/secretary/login/fake/cancel", std::nullopt);
}

TEST_F(SecretaryLoginTest, APublicAppIsConnectedCheckedAndLoggedOut) {
  Json added = *core::json::parse(
      send("POST", "/api/secretary/apps", Json{{"name", "Board"}, {"url", web_.url("/")}, {"auth", "public"}}).body);
  ASSERT_EQ(added["app"]["id"], "board");
  Json connected = *core::json::parse(send("POST", "/api/secretary/apps/board/connect", std::nullopt).body);
  EXPECT_EQ(connected["ok"], true);
  EXPECT_EQ(connected["status"], "connected");
  auto channels = [&] { return send("GET", "/api/workspaces/builtin-secretary/channels", std::nullopt).body; };
  EXPECT_NE(channels().find("secretary-board"), std::string::npos) << channels();
  // A public app's check counts a page that evaluates as signed in.
  EXPECT_EQ(*core::json::parse(send("POST", "/api/secretary/check/board", std::nullopt).body),
            (Json{{"ok", true}, {"status", "connected"}}));
  EXPECT_EQ(*core::json::parse(send("POST", "/api/secretary/logout/board", std::nullopt).body),
            (Json{{"ok", true}, {"status", "none"}}));
  const Json status = *core::json::parse(send("GET", "/api/secretary/status", std::nullopt).body);
  for (const auto& a : status["apps"])
    if (a["id"] == "board") {
      EXPECT_EQ(a["status"], "none");
      EXPECT_EQ(a["channel_id"], "");
    }
  EXPECT_EQ(channels().find("secretary-board"), std::string::npos) << "the logout removed the channel";
}

}  // namespace
