// The reset against the built manager: a filled data directory is emptied down to the kept
// files, the process ends right after answering, and a fresh manager takes the same port
// after its wait, appending its output to manager.log. Refused requests delete nothing.
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "http_client.hpp"

namespace {

constexpr const char* kPassword = "pw";
constexpr const char* kAuth = "Authorization: Basic OnB3";  // ":pw"

class ResetBinaryTest : public BinaryTest {
 protected:
  void start_manager(Env env = {}) {
    manager_ = start({"manager", "--port", port_text()}, std::move(env));
  }

  test_client::Reply post_reset(std::vector<std::string> headers, const std::string& body = "", bool send = false) {
    test_client::Call c;
    c.method = "POST";
    c.url = "http://127.0.0.1:" + port_text() + "/api/reset";
    c.headers = std::move(headers);
    c.body = body;
    c.send_body = send;
    return test_client::request(c);
  }

  void write(const fs::path& rel, const std::string& text = "x") {
    fs::create_directories((dir() / rel).parent_path());
    std::ofstream(dir() / rel) << text;
  }

  void fill() {
    for (const char* f : {"config/auth.json", "config/providers.json", "data/providers.json", "config/x/auth.json",
                          "config/settings.json", "config/ai/rules.md", "activity/sessions/a.json", "notes.txt"})
      write(f);
    std::ofstream(dir() / "manager.log", std::ios::app) << "before the reset\n";
  }

  // Every file under the data directory, relative (folders are not listed).
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir()))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), dir()).string());
    return out;
  }

  // Waits up to a second for the manager process to end.
  bool ends_within_a_second() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (manager_.try_wait()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string log_text() const {
    std::ifstream in(dir() / "manager.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  core::process::Child manager_;
};

TEST_F(ResetBinaryTest, BodylessResetKeepsLoginAndProvidersAndAFreshManagerTakesThePort) {
  start_manager({{"TOLVANE_SERVER_PASSWORD", kPassword}});
  ASSERT_TRUE(wait_manager_up(15, kPassword));
  fill();
  const auto before = files();

  // A web page's request and a JSON request without a body are refused and delete nothing.
  auto foreign = post_reset({kAuth, "Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  auto empty = post_reset({kAuth, "Content-Type: application/json"}, "", true);
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(files(), before);

  auto r = post_reset({kAuth});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"message":"All user data cleared (TolVane login and providers kept)."})");
  ASSERT_TRUE(ends_within_a_second());
  EXPECT_EQ(manager_.try_wait()->code, 0);
  // The new manager is still waiting for the port: nothing but the kept files is there.
  EXPECT_EQ(files(), (std::set<std::string>{"config/auth.json", "config/providers.json", "data/providers.json",
                                            "manager.log"}));

  ASSERT_TRUE(wait_manager_up(15, kPassword));
  auto health = test_client::get("http://127.0.0.1:" + port_text() + "/api/health");
  EXPECT_EQ(health.status, 401);
  // Appended to, not replaced: the new manager's start-up lines follow the old text.
  auto log = log_text();
  EXPECT_EQ(log.rfind("before the reset\n", 0), 0u);
  EXPECT_GT(log.size(), std::string("before the reset\n").size()) << log;
}

TEST_F(ResetBinaryTest, RemovingTheAccountKeepsOnlyTheManagerLog) {
  start_manager();
  ASSERT_TRUE(wait_manager_up());
  fill();
  auto r = post_reset({"Content-Type: application/json"}, R"({"remove_account":true,"other":1})", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(core::json::parse(r.body)->at("message"),
            "All user data cleared \u2014 the app is back to its first-install state.");
  ASSERT_TRUE(ends_within_a_second());
  EXPECT_EQ(files(), (std::set<std::string>{"manager.log"}));
}

}  // namespace
