// The table of threads an owner starts and joins itself instead of detaching them. Each
// thread is added under the owner's lock with an id, reports its end under that lock, and
// is joined, outside the lock, by whoever next takes the ended ones out. The background
// threads and the blocking pool keep their threads here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class OwnedThreads {
 public:
  // All of these are called with the owner's lock held.
  uint64_t next_id() { return next_id_++; }
  void add(uint64_t id, std::thread t) { threads_.emplace(id, std::move(t)); }
  void mark_ended(uint64_t id) { ended_.push_back(id); }
  bool empty() const { return threads_.empty(); }
  bool any_ended() const { return !ended_.empty(); }
  // Threads added and not yet ended.
  size_t running() const { return threads_.size() - ended_.size(); }
  // The ended threads, out of the table; the caller joins them after releasing the lock.
  std::vector<std::thread> take_ended();

  // Without the lock: joins what take_ended gave.
  static void join(std::vector<std::thread>& done);

  // Without the lock: joins the threads as they end (`ended` is notified under `mu` after
  // each mark_ended) until none is left or `deadline` passes; true when none is left.
  bool join_until(std::mutex& mu, std::condition_variable& ended, std::chrono::steady_clock::time_point deadline);

 private:
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;  // every thread not joined yet
  std::vector<uint64_t> ended_;              // ids of threads whose work has returned
};

}  // namespace core
