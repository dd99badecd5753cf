#include "desktop/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace desktop {

namespace {

std::thread::id g_main_id;

// The closure crosses threads through GLib's queue; the release/acquire pair on `published`
// states that hand-over in the program itself, where race detectors can see it.
struct Posted {
  std::function<void()> fn;
  std::atomic<bool> published{false};
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  (void)p->published.load(std::memory_order_acquire);
  p->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> fn) {
  // An idle source, never g_main_context_invoke: that runs the function on the calling
  // thread whenever the loop does not hold the context at that moment.
  auto* p = new Posted{std::move(fn)};
  p->published.store(true, std::memory_order_release);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, p, nullptr);
}

bool run_on_main(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  // `fn` outlives the wait only through this copy when the wait times out.
  post_to_main([w, fn] {
    fn();
    std::lock_guard g(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  return w->cv.wait_for(lk, timeout, [&] { return w->done; });
}

}  // namespace desktop
