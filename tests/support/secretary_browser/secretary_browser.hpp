// The fixture of the Zaderurud's browser tests: a real headless chromium (the test skips
// without /usr/bin/chromium) against the loopback messenger (FakeWebApp), the application
// state in the test's data folder and, unless a fixture says otherwise, the scripted model
// on the fake provider (model "m1"). A derived fixture's SetUp calls this one's, returns when
// it skipped or failed (`stopped()`), then saves its app record and opens its browser.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "fake_webapp.hpp"
#include "scripted_model.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/webapp.hpp"
#include "test_support.hpp"

namespace testing_support {

class SecretaryBrowserTest : public DataDirTest {
 protected:
  enum class Model { Scripted, None };
  explicit SecretaryBrowserTest(Model with = Model::Scripted) : with_(with) {}

  void SetUp() override;
  // Checks that no two model calls overlapped, lets go of `browser`, ends the Zaderurud's
  // browsers and the default company's skill servers.
  void TearDown() override;
  // True when SetUp skipped the test or failed: the derived SetUp stops there.
  bool stopped() const { return IsSkipped() || HasFatalFailure(); }

  // The record of the fake app: id "fake" of the company "default", title "Fake", at `path` of the messenger.
  secretary::webapp::WebApp fake_app(const std::string& path) const;
  // The pool's browser of the app "fake" of "default" for `spec` (not required visible), as `browser`.
  void open_app_browser(const secretary::webapp::WebAppSpec& spec);
  // The headless (watcher's) browser of the saved app "fake" of "default", as `browser`.
  void open_daemon_browser();
  // Signs `b` in through the messenger's own calls (its sign-in page, then the phone, the code
  // and the password posted to /api/login), opens `then` when it is not empty, and checks
  // that the messenger holds a session.
  void sign_in_by_calls(secretary::cdp::CdpBackend& b, const std::string& then = "");

  // Polls `pred` every 50 ms for up to ten seconds (times the sanitizer scale).
  template <class F>
  static bool eventually(F pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * kTimeScale);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  FakeWebApp web;
  FakeProvider fake;
  std::optional<ScriptedModel> model;  // empty with Model::None
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<secretary::cdp::CdpBackend> browser;

 private:
  Model with_;
};

}  // namespace testing_support
