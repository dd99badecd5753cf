/*
 * Keeps one process-wide address behind a mutex; readers get a copy, so a later set never changes
 * a string already handed out.
 */
#include "app_state/plugin_host.hpp"

#include <mutex>

namespace app_state {

namespace {

struct Slot {
  std::mutex mu;
  std::string url = kDefaultPluginHostUrl;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::string plugin_host_url() {
  std::lock_guard g(slot().mu);
  return slot().url;
}

void set_plugin_host_url(std::string url) {
  std::lock_guard g(slot().mu);
  slot().url = std::move(url);
}

}  // namespace app_state
