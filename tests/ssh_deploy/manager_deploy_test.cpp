// POST /api/settings/bridge/deploy on a real manager, deploying to the loopback server as the
// non-root test account, then the relay session connecting to the relay it deployed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "loopback_sshd.hpp"
#include "manager_fixture.hpp"
#include "ssh_fixture.hpp"

namespace fs = std::filesystem;

// Sends deployments through the manager's HTTP route and checks the answer, the bridge.json left
// on disk and, after a success, the relay session. Requests are built from one body that points at
// the fixture's own SSH server, and a test alters the password or a field to provoke a failure.
// Settings are read back from the file, so what counts is what the manager stored. The SSH server
// must exist before a body is built, since its port goes into it.
class ManagerDeployTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    // The skip returns before the base fixture is set up and leaves sshd null, which is how
    // TearDown knows there is no manager to stop.
    if (auto why = testing_support::LoopbackSshd::unavailable()) GTEST_SKIP() << *why;
    ManagerWithFakeTest::SetUp();
    sshd = std::make_unique<testing_support::LoopbackSshd>();
    start_manager(true, {{"ZELM_BRIDGE_BIN", FAKE_ZELM_BRIDGE}});
    bridge_port = testing_support::free_loopback_port();
  }
  void TearDown() override {
    if (sshd) ManagerWithFakeTest::TearDown();  // the manager first, then the server
    sshd.reset();
  }
  Json deploy_body(const std::string& password) const {
    return Json{{"host", "127.0.0.1"},
                {"ssh_port", sshd->port()},
                {"ssh_user", testing_support::LoopbackSshd::kUser},
                {"ssh_password", password},
                {"bridge_port", bridge_port}};
  }
  Json bridge_json() const {
    std::ifstream in(dir() / "config" / "bridge.json");
    std::stringstream s;
    s << in.rdbuf();
    // With exceptions turned off, a missing or malformed file gives a discarded value here instead
    // of a throw.
    return Json::parse(s.str(), nullptr, false);
  }

  std::unique_ptr<testing_support::LoopbackSshd> sshd;
  uint16_t bridge_port = 0;
};

TEST_F(ManagerDeployTest, DeploysTheRelayAndTheSessionConnectsWithItsToken) {
  Json answer = call("POST", "/api/settings/bridge/deploy", deploy_body(sshd->password()));
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer["result"]["message"], "bridge deployed and healthy");
  // The whole answer is searched, so the password would be found in whichever field it appeared;
  // the settings get the same check below.
  EXPECT_EQ(answer.dump().find(sshd->password()), std::string::npos);

  Json cfg = bridge_json();
  EXPECT_EQ(cfg["mode"], "remote");
  EXPECT_EQ(cfg["remote"]["deployed"], true);
  EXPECT_EQ(cfg["remote"]["last_error"], "");
  EXPECT_EQ(cfg["remote"]["bridge_port"], bridge_port);
  std::string token = cfg["remote"].value("manager_token", "");
  // 48 hexadecimal digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_EQ(cfg.dump().find(sshd->password()), std::string::npos);
  EXPECT_TRUE(fs::exists(sshd->user_home() / ".zelm-bridge" / "zelm-bridge"));

  // The session connects on its own time after the answer, so its state is polled.
  EXPECT_TRUE(eventually([&] { return call("GET", "/api/settings/bridge").value("connected", false); }));

  // A second deployment keeps the token.
  Json again = call("POST", "/api/settings/bridge/deploy", deploy_body(sshd->password()));
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_EQ(bridge_json()["remote"]["manager_token"], token);
}

TEST_F(ManagerDeployTest, FailuresAreKeptInTheSettingsInRemoteMode) {
  Json missing = call("POST", "/api/settings/bridge/deploy", Json{{"host", "127.0.0.1"}, {"ssh_user", "u"}});
  EXPECT_EQ(missing, Json({{"ok", false}, {"error", "host, ssh_user and ssh_password are required"}}));
  // A request refused for missing fields leaves no settings behind, unlike the failed login below,
  // which is recorded.
  EXPECT_FALSE(fs::exists(dir() / "config" / "bridge.json"));

  // A port keeps its low 16 bits: the server is reached, and refuses the password.
  Json body = deploy_body("wrong-" + sshd->password());
  // With port 40000, for example, 105536 is sent and 105536 - 65536 = 40000 is used and stored.
  body["ssh_port"] = sshd->port() + 65536;
  Json wrong = call("POST", "/api/settings/bridge/deploy", body);
  EXPECT_EQ(wrong, Json({{"ok", false}, {"error", "SSH password authentication rejected"}}));
  Json cfg = bridge_json();
  EXPECT_EQ(cfg["mode"], "remote");
  EXPECT_EQ(cfg["remote"]["deployed"], false);
  EXPECT_EQ(cfg["remote"]["last_error"], "SSH password authentication rejected");
  EXPECT_EQ(cfg["remote"]["ssh_port"], sshd->port());
}

TEST_F(ManagerDeployTest, AShareKeyMadeDuringADeploymentSurvivesIt) {
  // Stops the deployment at the service restart, so that the share request surely arrives while it
  // is still running.
  sshd->hold_restart(true);
  Json answer;
  // The call returns once the deployment has ended, so it needs a thread of its own while this one
  // changes the share settings.
  std::thread deploying([&] { answer = call("POST", "/api/settings/bridge/deploy", deploy_body(sshd->password())); });
  bool held = eventually([&] { return fs::exists(sshd->restart_waiting()); });
  std::string key;
  if (held) {
    Json share = call("PUT", "/api/settings/bridge/share", Json{{"enabled", true}, {"name", "desk"}});
    key = share["share"].value("key", "");
  }
  // Released and joined before the first ASSERT: a failing ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the program.
  sshd->release_restart();
  deploying.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  ASSERT_FALSE(key.empty());
  Json cfg = bridge_json();
  // The deployment saves its outcome after the share was made; writing back settings read at its
  // start would lose this key.
  EXPECT_EQ(cfg["share"]["key"], key);
  EXPECT_EQ(cfg["share"]["name"], "desk");
  EXPECT_EQ(cfg["remote"]["deployed"], true);
}
