#include "core/background.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/owned_threads.hpp"

namespace core::background {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;  // a thread ended
  OwnedThreads threads;
  std::stop_source ending;
};

// Never destroyed: a thread still running at a forced exit may touch it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void run_body(std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "tolvane: background task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "tolvane: background task failed\n");
  }
}

}  // namespace

void spawn(std::function<void()> body) {
  Registry& r = registry();
  std::vector<std::thread> done;
  {
    std::lock_guard g(r.mu);
    done = r.threads.take_ended();
    const uint64_t id = r.threads.next_id();
    // Started under the lock: the thread reports its end only once it is in the table.
    r.threads.add(id, std::thread([id, body = std::move(body)]() mutable {
      run_body(body);
      body = nullptr;  // the captures go before the end is reported
      Registry& reg = registry();
      {
        std::lock_guard lock(reg.mu);
        reg.threads.mark_ended(id);
      }
      reg.cv.notify_all();
    }));
  }
  OwnedThreads::join(done);
}

bool join_all(std::chrono::milliseconds limit) {
  Registry& r = registry();
  return r.threads.join_until(r.mu, r.cv, std::chrono::steady_clock::now() + limit);
}

std::stop_token stop_token() { return registry().ending.get_token(); }

size_t running() {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  return r.threads.running();
}

bool stop_and_join(std::chrono::milliseconds limit) {
  registry().ending.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The owned threads first: they may still hand work to the blocking pool.
  bool joined = join_all(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return core::blocking::shut_down(std::max(left, std::chrono::milliseconds(0))) && joined;
}

int finish_process(int status, std::chrono::milliseconds limit) {
  const bool joined = stop_and_join(limit);
  std::fflush(nullptr);
  if (!joined) std::_Exit(status);
  return status;
}

}  // namespace core::background
