#include "secretary/login/start_login.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/background.hpp"

namespace secretary::login {

core::Status start_login(manager::SecretaryManager& m, const browser_pool::LaunchPolicy& policy,
                         std::string_view company_id, std::string_view app_id, const std::string& url) {
  auto browser = browser_pool::manager_browser(m, policy, company_id, app_id, /*launch_allowed=*/true,
                                               /*visible_required=*/true);
  if (!browser) return core::fail(browser.error().message);
  if (auto nav = browser_pool::navigate_retry(m, **browser, url); !nav)
    std::fprintf(stderr, "secretary: entry page for %s opened without a confirmed load: %s\n",
                 std::string(app_id).c_str(), nav.error().message.c_str());
  return {};
}

void spawn_profile_cleanup(std::filesystem::path profile_dir, std::chrono::milliseconds delay) {
  // A tracked thread: the wait is short and touches no browser, so the program's end may wait
  // for it rather than leave the folder behind.
  core::background::spawn([dir = std::move(profile_dir), delay] {
    std::this_thread::sleep_for(delay);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

}  // namespace secretary::login
