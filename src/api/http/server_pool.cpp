/*
 * Runs queued jobs on threads that are created on demand and joined later. Callers and workers
 * meet under mu_, which guards the queue, the thread map and the counters. A worker that waits
 * idle_exit_ without getting a job records its id in finished_ and returns; a later enqueue() or
 * reap() joins it.
 */
#include "api/http/server_pool.hpp"

#include <malloc.h>

namespace api {

WorkerPool::WorkerPool(size_t max_threads, std::atomic<size_t>& live, std::chrono::milliseconds idle_exit)
    : max_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit), live_(live) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  std::lock_guard g(mu_);
  if (shutting_) return;
  reap_locked();
  jobs_.push_back(std::move(job));
  // idle_ still counts a worker that was notified but has not retaken the lock, so the queue
  // length is compared with it: two jobs for one idle worker give 2 > 1 and start a thread.
  if (jobs_.size() > idle_ && workers_.size() < max_) {
    auto id = next_id_++;
    workers_.emplace(id, std::thread([this, id] { run(id); }));
    ++live_;
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::shutdown() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard g(mu_);
    shutting_ = true;
    cv_.notify_all();
  }
  while (true) {
    {
      std::lock_guard g(mu_);
      if (workers_.empty()) break;
      all.swap(workers_);
      finished_.clear();
    }
    // Joined without mu_, because a worker needs that lock to take its next job and to finish.
    for (auto& [id, t] : all) t.join();
    all.clear();
  }
}

void WorkerPool::run(uint64_t id) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !jobs_.empty() || shutting_; });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --busy_;
      continue;
    }
    if (shutting_ || !woke) break;
  }
  finished_.push_back(id);
  --live_;
}

void WorkerPool::reap() {
  bool quiet = false;
  {
    std::lock_guard g(mu_);
    if (finished_.empty()) return;
    reap_locked();
    quiet = busy_ == 0 && jobs_.empty();
  }
  // A burst is over: what its requests took goes back to the system.
  if (quiet) ::malloc_trim(0);
}

void WorkerPool::reap_locked() {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it != workers_.end()) {
      it->second.join();  // the thread has left run(); joining is immediate
      workers_.erase(it);
    }
  }
  finished_.clear();
}

}  // namespace api
