// The watch loop in a real manager: a watched folder's new file reaches /api/events as
// "fs.input" and is recorded on the record in data/fs_inputs.json.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "manager_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class InputsManagerTest : public ManagerWithFakeTest {};

TEST_F(InputsManagerTest, NewFileIsAnnouncedOnTheEventStream) {
  fs::create_directories(dir() / "data");
  fs::create_directories(dir() / "inbox");
  {
    std::ofstream(dir() / "data" / "fs_inputs.json")
        << R"([{"id":"inbox","title":"Inbox","path":")" + (dir() / "inbox").string() + R"(","interval_secs":0}])";
  }
  start_manager(false);
  auto events = open_events("/api/events");
  // Files keep appearing until one is reported: the first pass only takes the baseline.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 * testing_support::kTimeScale && !done; ++i) {
      std::ofstream(dir() / "inbox" / ("f" + std::to_string(i) + ".txt")) << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  Json got = wait_for(*events, "fs.input", std::chrono::seconds(20));
  done = true;
  writer.join();
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_EQ(got["entry"], "inbox");
  EXPECT_EQ(got["event"], "new");
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(dir() / "data" / "fs_inputs.json");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return text.find("\"last_event_kind\": \"new\"") != std::string::npos;
  }));
}

}  // namespace
