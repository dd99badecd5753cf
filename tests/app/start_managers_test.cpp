#include <thread>

#include "app/start_managers.hpp"
#include "canned_server.hpp"
#include "process_support.hpp"
#include "app_state/plugin_host.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

class StartManagersTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // No relay target: the relay task then waits quietly instead of dialling the default
    // local relay address, where another program may listen.
    testing_support::write_file(dir() / "config" / "bridge.json", R"({"mode":"remote"})");
    st_ = api::ApiState::make(app_state::AppState::new_in_dir(dir()));
    // The address is process-wide and an earlier test of this program may have started the
    // services on its own port: each test begins from the default, as a fresh process does.
    app_state::set_plugin_host_url(app_state::kDefaultPluginHostUrl);
    // The group engine's loops run until the program ends, and this program joins its
    // threads before it ends: with the module off they are not started.
    st_.app->settings.with([](auto& s) { s.settings().modules.groups_enabled = false; });
  }
  // The plugin start runs detached; it publishes the address first thing.
  static bool plugin_url_becomes(const std::string& url) {
    for (int i = 0; i < 300; ++i) {
      if (app_state::plugin_host_url() == url) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  api::ApiState st_;
};

TEST_F(StartManagersTest, PluginHostAddressNamesLoopbackAndTheServedPort) {
  EXPECT_EQ(app_state::plugin_host_url(), "http://127.0.0.1:8090");
  app::start_managers(st_, 9000);
  EXPECT_TRUE(plugin_url_becomes("http://127.0.0.1:9000"));
}

TEST_F(StartManagersTest, FreePortStartsTheServicesAtOnceAndQuietly) {
  uint16_t port = testing_support::free_port();
  testing_support::ClockPump pump;
  testing::internal::CaptureStderr();
  app::maybe_start_managers(st_, port, pump.clock());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pump.elapsed(), 0ms);
  EXPECT_TRUE(plugin_url_becomes("http://127.0.0.1:" + std::to_string(port)));
}

TEST_F(StartManagersTest, AHeldPortIsWaitedForThenGivenUp) {
  CannedServer manager(http_answer(200, R"({"status":"ok","role":"manager"})"));
  std::string p = std::to_string(manager.port());
  testing_support::ClockPump pump(500ms);
  testing::internal::CaptureStderr();
  app::maybe_start_managers(st_, manager.port(), pump.clock());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TolVane :" + p + " is held — waiting for the previous manager to release it.\n"
            "TolVane :" + p + " still owned — running without managers (secondary).\n");
  EXPECT_GE(pump.elapsed(), 45s);
  EXPECT_LT(pump.elapsed(), 46s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app_state::plugin_host_url(), "http://127.0.0.1:8090");  // nothing was started
}

TEST_F(StartManagersTest, AReleasedPortStartsTheServices) {
  auto manager = std::make_unique<CannedServer>(http_answer(200, R"({"role":"manager"})"));
  uint16_t port = manager->port();
  std::string p = std::to_string(port);
  testing_support::ClockPump pump(500ms);
  testing::internal::CaptureStderr();
  std::jthread release([&] {
    while (pump.elapsed() < 3s) std::this_thread::sleep_for(1ms);
    manager.reset();
  });
  app::maybe_start_managers(st_, port, pump.clock());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TolVane :" + p + " is held — waiting for the previous manager to release it.\n"
            "TolVane :" + p + " released — starting managers in this process.\n");
  EXPECT_TRUE(plugin_url_becomes("http://127.0.0.1:" + p));
}

}  // namespace
