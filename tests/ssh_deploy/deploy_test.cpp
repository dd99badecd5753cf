// The deployment steps against the loopback server: the install script, the report it
// prints, the relay the stand-in systemd starts, and a health check that never passes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "ssh_deploy/deploy.hpp"
#include "ssh_fixture.hpp"

namespace fs = std::filesystem;
using ssh_deploy::DeployRequest;

namespace {

// Checks deployment at two levels: the text functions that build the install script and read its
// report are compared with literal strings, while deploy is run as a whole against the per-test
// SSH server. Tests of the second kind take a ready request from the fixture, change the fields
// they are about, call deploy and then inspect the result and the files left in the account's home
// folder. File contents are read whole in binary, and a file that cannot be opened reads as empty
// text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(InstallScript, MatchesTheGoldenFile) {
  std::string script = ssh_deploy::install_script(8788, "0123456789abcdef0123456789abcdef0123456789abcdef", "tolvane");
  EXPECT_EQ(script, slurp(fs::path(TOLVANE_TEST_DATA) / "install_script.golden"));
}

TEST(InstallScript, EscapesTheTokenAndServiceForTheShellAndSystemd) {
  // Two readers must each give back the original: the shell needs a backslash before $, backtick
  // and backslash, and systemd takes % as the start of a specifier, so it is doubled. The name
  // a\b$c`d%e is thus written as a\\b\$c\`d%%e.
  std::string script = ssh_deploy::install_script(9000, "t$k", "a\\b$c`d%e");
  EXPECT_NE(script.find("Environment=ZELM_BRIDGE_BIND=0.0.0.0:9000\n"), std::string::npos);
  EXPECT_NE(script.find("Environment=ZELM_BRIDGE_MANAGER_TOKEN=t\\$k\n"), std::string::npos);
  EXPECT_NE(script.find("Environment=ZELM_BRIDGE_SERVICE=a\\\\b\\$c\\`d%%e\n"), std::string::npos);
}

TEST(InstallReport, ReadsTheLastBinDirAndScope) {
  // Rows in order: an empty report gives /opt/zelm-bridge and system scope; blanks and carriage
  // returns around a value are dropped; a later line replaces an earlier one, so /a then /b gives
  // /b; yes is not 1 and so means user scope; a key that does not start its line is ignored.
  struct Case {
    const char* output;
    const char* bin_dir;
    bool system;
  } cases[] = {
      {"", "/opt/zelm-bridge", true},
      {"noise\nBIN_DIR= /home/u/.zelm-bridge \r\nSYS=0\r\n", "/home/u/.zelm-bridge", false},
      {"BIN_DIR=/a\nBIN_DIR=/b\nSYS=0\nSYS= 1 ", "/b", true},
      {"SYS=yes\n", "/opt/zelm-bridge", false},
      {" BIN_DIR=/not-at-line-start\n", "/opt/zelm-bridge", true},
  };
  for (const auto& c : cases) {
    auto r = ssh_deploy::read_install_report(c.output);
    EXPECT_EQ(r.bin_dir, c.bin_dir) << c.output;
    EXPECT_EQ(r.system, c.system) << c.output;
  }
}

class DeployTest : public SshServerTest {
 protected:
  // Keeps the relay's bytes in the fixture as well, so that a test can compare the installed file
  // with what was sent.
  DeployRequest request(uint16_t bridge_port) {
    relay_bytes_ = slurp(FAKE_ZELM_BRIDGE);
    DeployRequest r;
    r.ssh = target();
    r.bridge_port = bridge_port;
    r.manager_token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    r.service = "tolvane";
    r.binary = relay_bytes_;
    return r;
  }
  std::string relay_bytes_;
};

TEST_F(DeployTest, InstallsAUserServiceThatReceivesTheServiceNameExactly) {
  auto req = request(testing_support::free_loopback_port());
  // Each special part would change if one layer of quoting were missed: $HOME and the backticks in
  // the shell, %i in systemd.
  req.service = "odd\\name$HOME`x`%i";
  auto res = ssh_deploy::deploy(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  // Comparing the whole dump makes an extra or missing field fail too.
  EXPECT_EQ(res->to_json().dump(),
            core::json::Json({{"ok", true}, {"host", "127.0.0.1"}, {"port", req.bridge_port},
                              {"bridge_url", "ws://127.0.0.1:" + std::to_string(req.bridge_port)},
                              {"entry_url", "http://127.0.0.1:" + std::to_string(req.bridge_port)},
                              {"message", "bridge deployed and healthy"}, {"binary_source", "bundled"}})
                .dump());

  fs::path home = sshd->user_home();
  EXPECT_EQ(slurp(home / ".zelm-bridge" / "zelm-bridge"), relay_bytes_);
  fs::path unit = home / ".config/systemd/user/zelm-bridge.service";
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The unit carries the manager token in an Environment line, so no one but its owner may read
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(unit);
  EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=" + (home / ".zelm-bridge/zelm-bridge").string() + "\n"), std::string::npos) << text;

  // These values have been through the shell and the unit file, so equality with the raw request
  // shows that the quoting was undone exactly.
  auto env = core::json::parse(slurp(home / ".stub-relay.env"));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ((*env)["ZELM_BRIDGE_SERVICE"], "odd\\name$HOME`x`%i");
  EXPECT_EQ((*env)["ZELM_BRIDGE_MANAGER_TOKEN"], req.manager_token);
  EXPECT_EQ((*env)["ZELM_BRIDGE_BIND"], "0.0.0.0:" + std::to_string(req.bridge_port));
  // Lingering keeps a user's services running without a login session; otherwise the relay could
  // stop once the SSH session closes.
  EXPECT_EQ(slurp(home / ".stub-loginctl.log"), std::string("enable-linger ") + testing_support::LoopbackSshd::kUser + "\n");
  // The script went on standard input: the command the server ran names no token.
  EXPECT_EQ(slurp(home / ".stub-systemctl.log").find(req.manager_token), std::string::npos);
}

TEST_F(DeployTest, ALineBreakInTheTokenOrServiceStopsBeforeAnySshCall) {
  auto req = request(8788);
  req.ssh.port = testing_support::free_loopback_port();  // would fail differently if it were called
  req.manager_token = "abc\ndef";
  auto a = ssh_deploy::deploy(req);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "manager token must not contain a line break");
  req.manager_token = "abc";
  // The token is valid again by now, so this failure comes from the service name; a lone carriage
  // return counts as a line break just as the newline did above.
  req.service = "svc\r";
  auto b = ssh_deploy::deploy(req);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "service name must not contain a line break");
}

TEST_F(DeployTest, ARelayThatNeverComesUpFailsAfterTwentyChecksOnTheClock) {
  sshd->set_start_nothing(true);
  // Time on this clock moves when the test advances it, so the pauses between checks cost no real
  // waiting.
  auto clock = std::make_shared<core::ManualClock>();
  auto req = request(testing_support::free_loopback_port());
  req.clock = clock;
  auto started = clock->now();
  // Read by the loop while the deploying thread may set it, hence atomic; res needs no lock
  // because it is read after the join.
  std::atomic<bool> done{false};
  core::Result<ssh_deploy::DeployResult> res = core::fail("not run");
  std::thread t([&] {
    res = ssh_deploy::deploy(req);
    done = true;
  });
  // Each pause ends once its waiter is seen; bounded by the real time the SSH calls take.
  for (int i = 0; !done && i < 200000 * testing_support::kTimeScale; ++i) {
    if (clock->waiters() > 0) clock->advance_to_next_deadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message,
            "bridge deployed but /healthz not reporting ok on 127.0.0.1:" + std::to_string(req.bridge_port));
  // Twenty checks with a pause for each give 20 pauses; pausing merely between them would give 19.
  EXPECT_EQ(clock->now() - started, 20 * ssh_deploy::kHealthPause);
}
