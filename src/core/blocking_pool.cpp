#include "core/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/owned_threads.hpp"

namespace core::blocking {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLife = 10s;

// Shared by the workers, so it outlives every one of them. Each worker is owned here: one
// that left after its idle time is joined by the next submit, and shut_down joins the rest.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;        // work arrived, or the pool is closing
  std::condition_variable ended_cv;  // a worker left
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  bool closing = false;
  OwnedThreads workers;

  void submit(std::function<void()> job) {
    std::vector<std::thread> done;
    {
      std::lock_guard g(mu);
      queue.push_back(std::move(job));
      if (idle < queue.size()) {
        // Started under the lock: the worker can only report its end once it is in the table.
        const uint64_t id = workers.next_id();
        workers.add(id, std::thread([this, id] { work(id); }));
        done = workers.take_ended();
      } else {
        cv.notify_one();
      }
    }
    OwnedThreads::join(done);
  }

  void work(uint64_t id) {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait_for(lock, kIdleLife, [&] { return !queue.empty() || closing; });
      --idle;
      if (queue.empty()) break;  // idle for too long, or the pool is closing
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the task's captures go before the worker can count as ended
      lock.lock();
    }
    workers.mark_ended(id);
    ended_cv.notify_all();
  }

  bool shut_down(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
      std::lock_guard g(mu);
      closing = true;
    }
    cv.notify_all();
    return workers.join_until(mu, ended_cv, deadline);
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: a worker still busy at a forced exit may use it
  return *p;
}

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> outcome = Error("cancelled");
};

std::shared_ptr<Slot> submit(std::function<std::string()> task) {
  auto slot = std::make_shared<Slot>();
  pool().submit([slot, task = std::move(task)] {
    Result<std::string> r = Error("cancelled");
    try {
      r = task();
    } catch (const std::exception& e) {
      r = Error(std::string("panicked: ") + e.what());
    } catch (...) {
      r = Error("panicked");
    }
    {
      std::lock_guard g(slot->mu);
      slot->outcome = std::move(r);
      slot->done = true;
    }
    slot->cv.notify_all();
  });
  return slot;
}

}  // namespace

Result<std::string> run(std::function<std::string()> task) {
  auto slot = submit(std::move(task));
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return std::move(slot->outcome);
}

void spawn(std::function<void()> task) {
  pool().submit([task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  });
}

Result<std::string> run_until(std::function<std::string()> task, const std::function<bool()>& stop,
                              std::chrono::milliseconds poll) {
  if (stop && stop()) return Error("stopped");
  auto slot = submit(std::move(task));
  std::unique_lock lock(slot->mu);
  while (!slot->cv.wait_for(lock, poll, [&] { return slot->done; }))
    if (stop && stop()) return Error("stopped");
  return std::move(slot->outcome);
}

bool shut_down(std::chrono::milliseconds limit) { return pool().shut_down(limit); }

}  // namespace core::blocking
