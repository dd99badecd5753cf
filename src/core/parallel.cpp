#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/blocking_pool.hpp"

namespace core {

namespace {

// What the caller and its helpers share. A helper touches the caller's function only while
// it is counted in `active`; the caller closes the job and waits for that count to reach
// zero before it returns, so a helper that starts late finds the job closed and leaves.
struct Job {
  std::mutex mu;
  std::condition_variable idle;
  bool open = true;
  int active = 0;
  std::atomic<size_t> next{0};
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;

  void work() {
    for (size_t i; (i = next.fetch_add(1)) < n;) (*fn)(i);
  }
};

}  // namespace

size_t machine_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t most) {
  const size_t threads = std::min<size_t>({std::max<size_t>(most, 1), machine_threads(), n});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->n = n;
  job->fn = &fn;
  // The helpers come from the shared blocking pool, whose threads stay for the next job:
  // no thread is made and torn down for every loop.
  for (size_t t = 1; t < threads; ++t)
    blocking::spawn([job] {
      {
        std::lock_guard g(job->mu);
        if (!job->open) return;
        ++job->active;
      }
      job->work();
      std::lock_guard g(job->mu);
      if (--job->active == 0) job->idle.notify_all();
    });
  job->work();
  std::unique_lock g(job->mu);
  job->open = false;
  job->idle.wait(g, [&] { return job->active == 0; });
}

void parallel_for_many(size_t n, const std::function<void(size_t)>& fn, size_t side_by_side) {
  if (n < side_by_side) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  parallel_for(n, fn);
}

}  // namespace core
