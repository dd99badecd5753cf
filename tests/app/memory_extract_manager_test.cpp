// Background memory extraction end to end in the real `tolvane manager`: the fake provider
// is both the agent's model and the extractor.
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "stores/settings.hpp"

namespace {

using testing_support::FakeReply;
using Json = core::json::Json;

constexpr const char* kTabs = R"({"memories":[{"kind":"preference","body":"User prefers tabs over spaces"}]})";

class MemoryExtractManagerTest : public ManagerWithFakeTest {
 protected:
  size_t extractor_calls() {
    size_t n = 0;
    for (const auto& r : fake_.requests())
      if (r.body.find("You are the memory extractor") != std::string::npos) ++n;
    return n;
  }
  std::vector<fs::path> memory_files() {
    std::vector<fs::path> out;
    const fs::path root = dir() / "ai" / "sessions";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().parent_path().filename() == "memory") out.push_back(e.path());
    return out;
  }
};

TEST_F(MemoryExtractManagerTest, EnoughNewMessagesInAFolderSessionBecomeAnAutoMemory) {
  {
    stores::settings::SettingsStore settings(dir() / "config");
    settings.settings().memory.extract_every_n_turns = 4;
    settings.settings().memory.extract_idle_secs = 3600;  // only the after-turn trigger here
    settings.save();
  }
  fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("You are the memory extractor") != std::string::npos) return FakeReply::text(kTabs);
    if (!r.stream) return FakeReply::text("\"Title\"");
    return FakeReply::text("<final>Noted.</final>");
  });
  start_manager();
  const fs::path project = dir() / "proj";
  fs::create_directories(project);
  const int events = test_client::open_stream(port_, "/api/events");
  ASSERT_GE(events, 0);
  const std::string sid = call("POST", "/api/sessions", Json{{"directory", project.string()}})["id"];

  // One turn is two new messages: below the count, nothing is extracted.
  say(sid, "I always indent with tabs, never spaces.");
  EXPECT_EQ(extractor_calls(), 0u);
  say(sid, "And keep lines under 100 characters.");
  ASSERT_TRUE(eventually([&] { return !memory_files().empty(); }));

  auto files = memory_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-user-prefer-tab-over-space.md")) << files[0];
  EXPECT_EQ(files[0].parent_path().parent_path().parent_path(), dir() / "ai" / "sessions");
  const std::string text = testing_support::read_file(files[0]);
  EXPECT_NE(text.find("tags = [\"auto\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("salience = 0.6"), std::string::npos) << text;
  EXPECT_NE(text.find("User prefers tabs over spaces"), std::string::npos) << text;
  EXPECT_EQ(extractor_calls(), 1u);

  ASSERT_TRUE(eventually([&] { return fs::exists(dir() / "ai" / "memory_reports.json"); }));
  auto journal = core::json::parse(testing_support::read_file(dir() / "ai" / "memory_reports.json"));
  ASSERT_TRUE(journal && journal->is_array() && !journal->empty());
  EXPECT_EQ((*journal)[0]["source"], "extract") << *journal;

  const std::string stream = read_until(events, "memory.autoloaded", 10);
  ::close(events);
  const size_t changed = stream.find("event: memory.changed\n");
  ASSERT_NE(changed, std::string::npos) << stream;
  const size_t line_start = stream.rfind("data: ", changed);
  EXPECT_NE(stream.substr(line_start, changed - line_start).find("1 new"), std::string::npos) << stream;
  const size_t autoloaded = stream.find("event: memory.autoloaded\n");
  ASSERT_NE(autoloaded, std::string::npos) << stream;
  const size_t data = stream.rfind("data: ", autoloaded);
  auto props = core::json::parse(stream.substr(data + 6, stream.find('\n', data) - data - 6));
  ASSERT_TRUE(props) << stream;
  EXPECT_EQ((*props)["saved"], 1);

  // The next turn brings two new messages: below the count again, no second run.
  say(sid, "Thanks.");
  EXPECT_EQ(extractor_calls(), 1u);
}

}  // namespace
