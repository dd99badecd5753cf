/*
 * Publishes one application handle for the process and lets callers wait while its start is under
 * way. Storing a handle or reporting failure clears the starting flag and wakes the waiters.
 */
#include "browser_agent/adapter/app_handle.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace browser_agent::adapter {

namespace {
std::once_flag g_once;
std::shared_ptr<AppHandle> g_handle;
std::atomic<bool> g_set{false};
std::mutex g_start_mu;
std::condition_variable g_start_cv;
bool g_starting = false;

void start_over() {
  std::lock_guard g(g_start_mu);
  g_starting = false;
  g_start_cv.notify_all();
}
}  // namespace

void set_app_handle(std::shared_ptr<AppHandle> handle) {
  // Only the first handle is kept. The release store follows the write, so a reader that sees
  // g_set also sees g_handle.
  std::call_once(g_once, [&] {
    g_handle = std::move(handle);
    g_set.store(true, std::memory_order_release);
  });
  start_over();
}

void app_handle_starting() {
  std::lock_guard g(g_start_mu);
  if (!g_set.load(std::memory_order_acquire)) g_starting = true;
}

void app_handle_start_failed() { start_over(); }

std::shared_ptr<AppHandle> await_app_handle(std::chrono::milliseconds limit) {
  {
    std::unique_lock lk(g_start_mu);
    // Returns at once unless a start was announced; the handle may still be null afterwards.
    g_start_cv.wait_for(lk, limit, [] { return !g_starting; });
  }
  return app_handle();
}

std::shared_ptr<AppHandle> app_handle() {
  if (!g_set.load(std::memory_order_acquire)) return nullptr;
  return g_handle;
}

std::string handle_error() { return std::string(kFrameworkName) + " app handle not available"; }

}  // namespace browser_agent::adapter
