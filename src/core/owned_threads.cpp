/*
 * Takes ended threads out of the owner's table under its lock and joins them with the lock
 * released, so that other threads can use the table while a join waits.
 */
#include "core/owned_threads.hpp"

namespace core {

std::vector<std::thread> OwnedThreads::take_ended() {
  std::vector<std::thread> out;
  for (uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return out;
}

void OwnedThreads::join(std::vector<std::thread>& done) {
  for (auto& t : done)
    if (t.joinable()) t.join();
}

bool OwnedThreads::join_until(std::mutex& mu, std::condition_variable& ended,
                              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<std::thread> done;
    bool none_left = false;
    {
      std::unique_lock lock(mu);
      ended.wait_until(lock, deadline, [&] { return any_ended() || empty(); });
      // Runs after a timeout too, so threads that ended by then are still joined.
      done = take_ended();
      none_left = empty();
    }
    join(done);
    if (none_left) return true;
    // Once the deadline has passed, only a pass that found no ended thread gives up.
    if (done.empty() && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace core
