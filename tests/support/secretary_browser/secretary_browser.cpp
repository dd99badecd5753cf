/*
 * Sets up application state, a scripted model and a Chromium session for browser tests, and takes
 * them down in dependency order. SetUp prepares the state, one of the open methods then fills
 * browser, and sign_in_by_calls works on a backend the test hands it.
 */
#include "secretary_browser.hpp"

#include <filesystem>

#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "skills/manager.hpp"
#include "stores/providers.hpp"

namespace testing_support {

void SecretaryBrowserTest::SetUp() {
  DataDirTest::SetUp();
  // The skip returns from SetUp, but TearDown still runs; its checks on model and state cover this
  // case.
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  state = app_state::AppState::new_in_dir(dir());
  if (with_ == Model::None) return;
  state->providers.with([&](stores::providers::ProviderStore& s) {
    auto p = s.create_provider("fake", fake.base_url(), "sk-test");
    s.add_model(p.id, "m1", "m1");
  });
  // Built in place, because its constructor gives the fake a handler that holds the model's
  // address.
  model.emplace(fake);
}

void SecretaryBrowserTest::TearDown() {
  if (model) {
    EXPECT_EQ(model->overlaps(), 0u);
  }
  // Lets go of the fixture's hold on the browser before the managers are shut down.
  browser.reset();
  if (state) {
    if (auto m = secretary::manager_of(*state)) secretary::daemon::shutdown_all(*m);
    if (auto s = skills::skills_for_company(*state, "default")) s->shutdown_all();
  }
  DataDirTest::TearDown();
}

secretary::webapp::WebApp SecretaryBrowserTest::fake_app(const std::string& path) const {
  secretary::webapp::WebApp app;
  app.id = "fake";
  app.company_id = "default";
  app.title = "Fake";
  app.url = web.url(path);
  return app;
}

void SecretaryBrowserTest::open_app_browser(const secretary::webapp::WebAppSpec& spec) {
  auto b = secretary::browser_pool::acquire_browser(*state, "default", "fake", spec, false);
  ASSERT_TRUE(b.ok()) << b.error().message;
  browser = *b;
}

void SecretaryBrowserTest::open_daemon_browser() {
  auto m = secretary::manager_of(*state);
  auto b = secretary::browser_pool::daemon_browser(*m, secretary::launch_policy(*state), "default", "fake");
  ASSERT_TRUE(b.ok()) << b.error().message;
  browser = *b;
}

void SecretaryBrowserTest::sign_in_by_calls(secretary::cdp::CdpBackend& b, const std::string& then) {
  auto m = secretary::manager_of(*state);
  ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, b, web.url("/login")).ok());
  // The three values are posted in order. The fetch address is relative, so the login page must be
  // loaded first, and a value must not contain a single quote.
  for (const char* v : {"09120000000", "12345", "secret-pass"})
    ASSERT_TRUE(b.eval_raw(std::string("fetch('/api/login',{method:'POST',headers:{'Content-Type':'application/"
                                       "json'},body:JSON.stringify({value:'") +
                           v + "'})}).then(r => r.text())")
                    .ok());
  if (!then.empty()) {
    ASSERT_TRUE(secretary::browser_pool::navigate_retry(*m, b, web.url(then)).ok());
  }
  ASSERT_FALSE(web.bearer().empty());
}

}  // namespace testing_support
