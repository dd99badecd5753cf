// An injectable clock. Every wait in the program goes through a Clock and takes a
// std::stop_token, so tests drive long timeouts with ManualClock in microseconds and
// cancellation interrupts any wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace core {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Waits on `cv` (with `lock` held) until `pred()` holds, the deadline passes or stop is
  // requested. Returns pred()'s final value.
  virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, time_point deadline,
                          const std::function<bool()>& pred) = 0;

  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                std::stop_token stop, duration d, const std::function<bool()>& pred) {
    return wait_until(cv, lock, std::move(stop), now() + d, pred);
  }

  // Sleeps for `d`; returns false when stopped early.
  bool sleep_for(duration d, std::stop_token stop = {});
};

// The real monotonic clock.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  std::stop_token stop, time_point deadline,
                  const std::function<bool()>& pred) override;
};

// Process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A time limit in seconds as people write it: "30", or "0.25" for a fraction.
std::string seconds_text(std::chrono::milliseconds d);

// A clock that only moves when advance() is called; waits wake when their deadline is passed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1))
      : now_(start.time_since_epoch().count()) {}
  time_point now() const override;
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  std::stop_token stop, time_point deadline,
                  const std::function<bool()>& pred) override;
  void advance(duration d);
  // Number of waits in progress (lets a test advance only after a waiter has started).
  size_t waiters() const;
  // The earliest deadline among the waits in progress (time_point::max() when none).
  time_point next_deadline() const;
  // Moves the clock to the earliest pending deadline when that lies ahead; a test pump that
  // does only this never runs the clock past a deadline its waiter has not yet seen.
  void advance_to_next_deadline();

 private:
  std::atomic<time_point::rep> now_;  // ticks of time_point; atomic so now() never locks
  mutable std::mutex mu_;             // guards waiting_
  struct Waiter {
    std::condition_variable_any* cv;
    time_point deadline;
  };
  std::list<Waiter> waiting_;
};

}  // namespace core
