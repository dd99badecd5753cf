#include "browser_agent/adapter/app_handle.hpp"

#include <atomic>
#include <mutex>

namespace browser_agent::adapter {

namespace {
std::once_flag g_once;
std::shared_ptr<AppHandle> g_handle;
std::atomic<bool> g_set{false};
}  // namespace

void set_app_handle(std::shared_ptr<AppHandle> handle) {
  std::call_once(g_once, [&] {
    g_handle = std::move(handle);
    g_set.store(true, std::memory_order_release);
  });
}

std::shared_ptr<AppHandle> app_handle() {
  if (!g_set.load(std::memory_order_acquire)) return nullptr;
  return g_handle;
}

std::string handle_error() { return std::string(kFrameworkName) + " app handle not available"; }

}  // namespace browser_agent::adapter
