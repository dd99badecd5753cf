// The agent browser's settings and data endpoints on a real server: the stored mode, the
// refused bodies, the adapter slot each change empties, and the wipe of browser-data.
#include <atomic>
#include <fstream>

#include "session_fixture.hpp"

namespace session_tests {
namespace {

namespace fs = std::filesystem;

// Stands in the adapter slot and counts the calls to stop, which separates an adapter that was
// merely dropped from one that was shut down. The counter is atomic because the server may call
// stop from another thread.
struct RecordingAdapter : app_state::AgentBrowserAdapter {
  std::atomic<int> stops{0};
  void stop() override { ++stops; }
};

using BrowserApiTest = SessionApiTest;

// Reads the settings file itself, so a mode held only in memory would not pass. A missing file,
// broken JSON or an absent key all give an empty string.
std::string stored_mode(const fs::path& dir) {
  std::ifstream in(dir / "config" / "settings.json");
  // With false as the last argument the parser reports bad input as a discarded value instead of
  // throwing, and the is_object test below catches it.
  auto v = Json::parse(in, nullptr, false);
  return v.is_object() && v.contains("browser") ? v["browser"].value("mode", "") : "";
}

TEST_F(BrowserApiTest, ModeIsStoredAsAnonymousOnlyForTheExactWordAndEachPatchReleasesTheAdapter) {
  auto first = get("/api/settings/browser");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"mode":"persist","engine":"v2"})");

  // Every persist row follows an anonymous one, so each result has to be a real change and not the
  // mode left over from before.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"mode", "anonymous"}}, "anonymous"}, {Json{{"mode", "Anonymous"}}, "persist"},
      {Json{{"mode", "anonymous"}}, "anonymous"}, {Json{{"mode", ""}}, "persist"},
      {Json{{"mode", "anonymous"}}, "anonymous"}, {Json{{"mode", "incognito"}}, "persist"},
  };
  for (const auto& [body, mode] : cases) {
    auto adapter = std::make_shared<RecordingAdapter>();
    // The slot is filled again for each row, since the previous patch emptied it.
    app_->agent_browser.set(adapter);
    auto r = call("PATCH", "/api/settings/browser", body);
    EXPECT_EQ(r.status, 200) << body.dump();
    EXPECT_EQ(r.json["mode"], mode) << body.dump();
    EXPECT_EQ(get("/api/settings/browser").json["mode"], mode);
    EXPECT_EQ(stored_mode(dir()), mode);
    EXPECT_EQ(app_->agent_browser.get(), nullptr);
    EXPECT_EQ(adapter->stops, 0);  // released, not closed: its holders finish with it
  }

  // An empty body or a null mode keeps the mode but still releases the adapter.
  for (const Json& body : {Json::object(), Json{{"mode", nullptr}}}) {
    app_->agent_browser.set(std::make_shared<RecordingAdapter>());
    auto r = call("PATCH", "/api/settings/browser", body);
    // The table above ended on persist, which is the mode that has to be kept.
    EXPECT_EQ(r.body, R"({"mode":"persist","engine":"v2"})");
    EXPECT_EQ(app_->agent_browser.get(), nullptr);
  }
}

// Starts from anonymous because persist is the default: a refused patch that reset the mode would
// otherwise go unnoticed.
TEST_F(BrowserApiTest, RefusedPatchesChangeNothingAndKeepTheAdapter) {
  ASSERT_EQ(call("PATCH", "/api/settings/browser", Json{{"mode", "anonymous"}}).status, 200);
  auto adapter = std::make_shared<RecordingAdapter>();
  app_->agent_browser.set(adapter);
  struct Case {
    std::optional<Json> body;
    std::string content_type;
    long status;
  };
  // The first two bodies are JSON with a mode of the wrong type. The third has a valid body and
  // fails only for its content type.
  const Case cases[] = {{Json{{"mode", 5}}, "application/json", 422},
                        {Json{{"mode", Json::array()}}, "application/json", 422},
                        {Json{{"mode", "persist"}}, "text/plain", 415}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("PATCH", "/api/settings/browser", c.body, c.content_type).status, c.status) << c.body->dump();
  }
  EXPECT_EQ(get("/api/settings/browser").json["mode"], "anonymous");
  // Compares the pointer, so an emptied slot and a replaced adapter would both fail.
  EXPECT_EQ(app_->agent_browser.get(), adapter);
}

// In contrast to a mode change, clearing has to stop the adapter as well as release it, since a
// running browser could still be using the files being deleted.
TEST_F(BrowserApiTest, ClearDataStopsTheAdapterAndLeavesAnEmptyFolder) {
  const fs::path data = dir() / "browser-data";
  fs::create_directories(data / "Default" / "Cache");
  std::ofstream(data / "Default" / "Cookies") << "session=1";
  // A link inside goes with the folder; what it points to stays.
  fs::create_directories(dir() / "outside");
  std::ofstream(dir() / "outside" / "keep.txt") << "x";
  fs::create_directory_symlink(dir() / "outside", data / "link");

  auto adapter = std::make_shared<RecordingAdapter>();
  app_->agent_browser.set(adapter);
  auto r = post("/api/browser/clear-data", Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"ok":true,"message":"Cleared the agent browser's cached data (cookies, site data and cache)."})");
  EXPECT_EQ(adapter->stops, 1);
  EXPECT_EQ(app_->agent_browser.get(), nullptr);
  // The folder itself must be there afterwards, whether it was emptied in place or made again.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(fs::exists(dir() / "outside" / "keep.txt"));

  // Never used and no folder yet: nothing to stop, the folder is created.
  fs::remove_all(data);
  EXPECT_EQ(post("/api/browser/clear-data", Json::object()).status, 200);
  EXPECT_TRUE(fs::is_directory(data));
}

// With a plain file where the folder should be, the request has to report the failure and must not
// delete the file to make room.
TEST_F(BrowserApiTest, ClearDataOverAPlainFileFailsAndLeavesIt) {
  std::ofstream(dir() / "browser-data") << "not a folder";
  auto r = post("/api/browser/clear-data", Json::object());
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.json.is_object()) << r.body;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // length check after it makes sure that a reason follows the fixed text, whose wording depends
  // on the system.
  EXPECT_EQ(r.json["error"].get<std::string>().rfind("Failed to clear browser data: ", 0), 0u) << r.body;
  EXPECT_GT(r.json["error"].get<std::string>().size(), std::string("Failed to clear browser data: ").size());
  EXPECT_TRUE(fs::is_regular_file(dir() / "browser-data"));
}

}  // namespace
}  // namespace session_tests
