#include "core/background.hpp"

#include "core/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core::background {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> threads;  // every thread not joined yet
  std::vector<uint64_t> ended;              // ids whose body has returned
  std::stop_source ending;
};

// Never destroyed: a thread still running at a forced exit may touch it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Takes the threads that have ended out of the registry; the caller joins them unlocked.
std::vector<std::thread> take_ended(Registry& r) {
  std::vector<std::thread> out;
  for (uint64_t id : r.ended) {
    auto it = r.threads.find(id);
    if (it == r.threads.end()) continue;
    out.push_back(std::move(it->second));
    r.threads.erase(it);
  }
  r.ended.clear();
  return out;
}

void join_each(std::vector<std::thread>& done) {
  for (auto& t : done)
    if (t.joinable()) t.join();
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
    done = take_ended(r);
    const uint64_t id = r.next_id++;
    // Started under the lock: the thread reports its end only once it is in the map.
    r.threads.emplace(id, std::thread([id, body = std::move(body)]() mutable {
      run_body(body);
      body = nullptr;  // the captures go before the end is reported
      Registry& reg = registry();
      {
        std::lock_guard lock(reg.mu);
        reg.ended.push_back(id);
      }
      reg.cv.notify_all();
    }));
  }
  join_each(done);
}

bool join_all(std::chrono::milliseconds limit) {
  Registry& r = registry();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::thread> done;
    bool empty = false;
    {
      std::unique_lock lock(r.mu);
      r.cv.wait_until(lock, deadline, [&] { return !r.ended.empty() || r.threads.empty(); });
      done = take_ended(r);
      empty = r.threads.empty();
    }
    join_each(done);
    if (empty) return true;
    if (done.empty() && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::stop_token stop_token() { return registry().ending.get_token(); }

size_t running() {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  return r.threads.size() - r.ended.size();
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
