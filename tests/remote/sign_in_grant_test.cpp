// A sign-in to the maker account through the built manager asks for the hosted relay once
// while its block is off, and not again while it is on.
#include "binary_util.hpp"
#include "core/json.hpp"
#include "fake_maker.hpp"
#include "http_client.hpp"

namespace {

using Json = core::json::Json;

class SignInGrantTest : public BinaryTest {
 protected:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }
  void sign_in() {
    test_client::Call c;
    c.method = "POST";
    c.url = url("/api/tolvane/login");
    c.headers = {"Content-Type: application/json"};
    c.send_body = true;
    auto r = test_client::request(c);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = core::json::parse(r.body);
    ASSERT_TRUE(v.ok());
    auto page = test_client::get(url("/api/tolvane/callback?code=c1&state=" + v->value("state", "")));
    ASSERT_EQ(page.status, 200) << page.body;
  }
  bool eventually(const std::function<bool()>& f) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testing_support::kTimeScale);
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }
  testing_support::FakeMaker maker_;
};

TEST_F(SignInGrantTest, TheFirstSignInGrantsAndALaterOneWithTheBlockOnDoesNot) {
  maker_.push_grant({200, R"({"service":"tolvane_u9","manager_token":"MT","bridge_url":"ws://127.0.0.1:1"})"});
  auto manager = start({"manager", "--port", port_text()},
                       {{"TOLVANE_MAKER_API_URL", maker_.base_url()}, {"TOLVANE_MAKER_WEB_URL", maker_.base_url() + "/web"},
                        {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(wait_manager_up());
  sign_in();
  // The grant for the installation and one for each companion.
  ASSERT_TRUE(eventually([&] { return maker_.count("POST", "/api/bridge/grant") == 3; }));
  ASSERT_TRUE(eventually([&] {
    auto v = core::json::parse(testing_support::read_file(dir() / "config" / "bridge.json"));
    return v.ok() && (*v)["tolvane"]["enabled"] == true && (*v)["tolvane"]["service"] == "tolvane_u9";
  }));
  auto settings = core::json::parse(test_client::get(url("/api/settings/bridge")).body);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ((*settings)["tolvane"]["logged_in"], true);
  EXPECT_EQ((*settings)["mode"], "remote");

  sign_in();
  // The model list is synced again after the second sign-in; by then a grant would have gone.
  ASSERT_TRUE(eventually([&] { return maker_.count("GET", "/v1/models") >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(maker_.count("POST", "/api/bridge/grant"), 3u);
}

}  // namespace
