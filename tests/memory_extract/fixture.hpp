// A data directory with real stores, the loopback fake provider as the reviewing model and
// an extractor on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app_state/app_state.hpp"
#include "core/clock.hpp"
#include "core/tempfile.hpp"
#include "fake_provider.hpp"
#include "memory/service.hpp"
#include "memory_extract/extractor.hpp"
#include "stores/providers.hpp"

namespace memory_extract::test {

using testing_support::FakeReply;

// Members are built in declaration order, so dir has to stay ahead of app and workspace, whose
// initializers read its path.
struct ExtractFixture : ::testing::Test {
  core::TempDir dir = core::TempDir::create("mx").value();
  std::shared_ptr<app_state::AppState> app = app_state::AppState::new_in_dir(dir.path());
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  testing_support::FakeProvider fake;
  std::shared_ptr<Extractor> ex;
  std::string workspace = (dir.path() / "proj").string();

  // The provider record points at the loopback server, so a model call made by the extractor lands
  // in fake and is recorded there. The extractor gets the manual clock here, and its delays and
  // deadlines pass only when a test advances it.
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    ex = install(*app, clock);
    auto store = app->providers.lock();
    auto p = store->create_provider("fake", fake.base_url(), "k");
    (void)store->add_model(p.id, "m", "Test");
  }
  // Runs before the members are destroyed, so the services stop while the stores, the clock and
  // the fake server still exist.
  void TearDown() override { app->services.stop_all(); }

  void set_memory(const std::function<void(stores::settings::MemorySettings&)>& f) {
    app->settings.with([&](stores::settings::SettingsStore& s) {
      f(s.settings().memory);
    });
  }
  // The key decides which session is used: a test that needs a second one must pass its own key,
  // or the messages join "s1".
  std::string session(const std::vector<std::pair<std::string, std::string>>& msgs, std::string key = "s1") {
    return app->sessions.with([&](stores::sessions::SessionStore& s) {
      auto [ses, created] = s.get_or_create_session(key, "", workspace);
      for (const auto& [role, text] : msgs) s.add_message(ses.id, role, text, {});
      return ses.id;
    });
  }
  void add(const std::string& sid, const std::string& role, const std::string& text) {
    app->sessions.with([&](stores::sessions::SessionStore& s) { s.add_message(sid, role, text, {}); });
  }
  memory::MemoryService workspace_memory() {
    return memory::MemoryService::for_workspace(dir.path(), std::filesystem::path(workspace));
  }
  // The text of the user message of request i.
  std::string request_text(size_t i) {
    // at() throws when request i was not recorded, and back() takes the last message of the
    // request.
    auto r = fake.requests().at(i).json;
    return r["messages"].back()["content"].get<std::string>();
  }
  static FakeReply memories(const std::string& json) { return FakeReply::text(json); }
};

}  // namespace memory_extract::test
