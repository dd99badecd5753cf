// What the Zaderurud's store holds of its browsers, each collection behind its own lock and
// keyed by SecretaryManager::browser_key_for: the manager browsers (the ones the login agent
// and the learning pipeline drive) with the keys among them that run headless, and the
// headless browsers of the inbound watcher with their keys.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/clock.hpp"

namespace secretary::cdp { class CdpBackend; }

namespace secretary::browser_pool {

struct PoolState {
  std::mutex manager_mu;
  std::map<std::string, std::shared_ptr<cdp::CdpBackend>> manager;
  std::mutex headless_mu;
  std::set<std::string> headless;  // manager keys whose browser runs headless
  std::mutex daemon_mu;
  std::map<std::string, std::shared_ptr<cdp::CdpBackend>> daemon;
  std::set<std::string> daemon_keys;  // under daemon_mu
  // One launch per key at a time: two launches on one profile folder would fight over its lock.
  std::mutex launch_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> launching;
  // Set when the data folder's shutdown begins: from then on no browser is launched, so a
  // watcher or a learning run still under way cannot open one after the pool was emptied.
  std::atomic<bool> shutting_down{false};
  // The pauses of graceful_close and navigate_retry wait on this clock.
  std::shared_ptr<core::Clock> clock = core::system_clock();
};

}  // namespace secretary::browser_pool
