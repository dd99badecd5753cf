/*
 * Implements waiting against either real steady time or a hand-driven time. Waits on the manual
 * clock list their deadline in waiting_ under mu_; advancing moves the atomic time and then
 * notifies the listed condition variables, so each waiter rechecks its own condition.
 */
#include "core/clock.hpp"

#include <algorithm>

namespace core {

bool Clock::sleep_for(duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the deadline or a stop request ends this wait.
  wait_for(cv, lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool SystemClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             std::stop_token stop, time_point deadline,
                             const std::function<bool()>& pred) {
  return cv.wait_until(lock, stop, deadline, pred);
}

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::time_point ManualClock::now() const {
  return time_point(duration(now_.load()));
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             std::stop_token stop, time_point deadline,
                             const std::function<bool()>& pred) {
  std::list<Waiter>::iterator it;
  {
    std::lock_guard g(mu_);
    it = waiting_.insert(waiting_.end(), Waiter{&cv, deadline});
  }
  // advance() notifies without holding the waiter's mutex, so a wake-up can slip in
  // between the check and the block; the short real-time re-check bounds that gap.
  auto done = [&] { return pred() || now() >= deadline; };
  while (!done() && !stop.stop_requested()) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), done);
  }
  bool result = pred();
  std::lock_guard g(mu_);
  // The entry points at the caller's condition variable, a local in sleep_for, so it must leave
  // the list before this returns.
  waiting_.erase(it);
  return result;
}

void ManualClock::advance(duration d) {
  // Time moves before the notifications, so a woken waiter already sees the new now().
  now_.fetch_add(d.count());
  std::lock_guard g(mu_);
  for (auto& w : waiting_) w.cv->notify_all();
}

Clock::time_point ManualClock::next_deadline() const {
  std::lock_guard g(mu_);
  time_point earliest = time_point::max();
  for (const auto& w : waiting_) earliest = std::min(earliest, w.deadline);
  return earliest;
}

void ManualClock::advance_to_next_deadline() {
  time_point next = next_deadline();
  time_point current = now();
  // A passed deadline stays listed until its waiter wakes and removes it; until then the clock
  // stays put.
  if (next != time_point::max() && next > current) advance(next - current);
}

size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiting_.size();
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 keeps leading zeros: 2050 ms gives 1050, then "050", trimmed to "05", so "2.05".
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac;
}

}  // namespace core
