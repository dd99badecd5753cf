// A data folder with the fake phone plugin, and the application state made over it (its
// plugin manager finds the plugin's folder).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app_state/app_state.hpp"
#include "fake_phone_plugin.hpp"
#include "test_support.hpp"

namespace testing_support {

class PhoneStateTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    std::filesystem::create_directories(dir() / "bundled");
    ::setenv("TOLVANE_PLUGINS_DIR", (dir() / "bundled").c_str(), 1);
    phone.emplace(dir());
    state = app_state::AppState::new_in_dir(dir());
  }
  void TearDown() override {
    if (state) state->services.stop_all();
    ::unsetenv("TOLVANE_PLUGINS_DIR");
    DataDirTest::TearDown();
  }
  std::optional<FakePhonePlugin> phone;
  std::shared_ptr<app_state::AppState> state;
};

}  // namespace testing_support
