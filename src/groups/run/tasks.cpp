/*
 * Counts each job from before it is queued until it has ended, so that a waiter can sleep until
 * the count is zero.
 */
#include "groups/run/tasks.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/blocking_pool.hpp"

namespace groups::run {

namespace {

struct Running {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
};

Running& running() {
  static Running* r = new Running;  // outlives every pooled thread at exit
  return *r;
}

}  // namespace

void spawn_task(std::function<void()> job) {
  Running& r = running();
  {
    std::lock_guard g(r.mu);
    // Counted before queueing, so wait_idle cannot see zero while the job still waits for a
    // thread.
    ++r.count;
  }
  core::blocking::spawn([job = std::move(job), &r] {
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[groups] engine task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[groups] engine task failed\n");
    }
    // Outside the try, so a job that threw is counted down too.
    std::lock_guard g(r.mu);
    if (--r.count == 0) r.cv.notify_all();
  });
}

bool wait_idle(std::chrono::milliseconds limit) {
  Running& r = running();
  std::unique_lock g(r.mu);
  return r.cv.wait_for(g, limit, [&] { return r.count == 0; });
}

}  // namespace groups::run
