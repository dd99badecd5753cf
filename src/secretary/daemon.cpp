#include "secretary/daemon.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "secretary/browser_pool.hpp"

namespace secretary::daemon {

namespace {
std::mutex g_mu;
std::vector<std::weak_ptr<manager::SecretaryManager>>& tracked() {
  static auto* v = new std::vector<std::weak_ptr<manager::SecretaryManager>>();
  return *v;
}
}  // namespace

void track(const std::shared_ptr<manager::SecretaryManager>& m) {
  std::lock_guard g(g_mu);
  auto& v = tracked();
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
  v.push_back(m);
}

void shutdown_all() {
  std::vector<std::shared_ptr<manager::SecretaryManager>> live;
  {
    std::lock_guard g(g_mu);
    for (const auto& w : tracked())
      if (auto m = w.lock()) live.push_back(std::move(m));
  }
  for (auto& m : live) shutdown_all(*m);
}

void shutdown_all(manager::SecretaryManager& m) {
  // The watchers end at their next check instead of reopening the browsers closed here.
  m.clear_watchers();
  m.pool().shutting_down = true;
  browser_pool::close_all(m, kShutdownLimitSecs);
  // A browser held outside the pool (a launch that finished while the pool was being emptied,
  // an entry replaced while a caller still used it) ends too: nothing of this data folder's
  // browsers outlives its shutdown. Those were asked to close already, so this ends them at once.
  cdp::CdpBackend::close_all_under(m.data_dir());
}

}  // namespace secretary::daemon
