#include "core/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace core::blocking {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLife = 10s;

// Shared by the workers (detached threads), so it outlives every one of them.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;

  void submit(std::function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard g(mu);
      queue.push_back(std::move(job));
      if (idle < queue.size()) spawn = true;
    }
    if (spawn) std::thread([this] { work(); }).detach();
    else cv.notify_one();
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, kIdleLife, [&] { return !queue.empty(); });
      --idle;
      if (!got) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers may still use it at exit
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

}  // namespace core::blocking
