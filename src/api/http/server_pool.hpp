// The worker threads of the HTTP server: a thread starts whenever every thread is busy (up
// to a bound), and threads that stay idle for a while end, so a long-lived answer (an event
// stream holds its worker for as long as it runs) never keeps a short request waiting, and
// a burst of work does not leave its threads behind. When the last busy worker goes idle
// the allocator hands memory it no longer uses back to the system.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace api {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::atomic<size_t>& live, std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> job);
  // Runs what is queued, then joins every worker. Later jobs are dropped.
  void shutdown();
  // Joins the workers that ended for idleness (their stacks go with them); once nothing is
  // busy, returns the allocator's free memory to the system. Called now and then by the
  // server's loop.
  void reap();

 private:
  void run(uint64_t id);
  void reap_locked();

  size_t max_;
  std::chrono::milliseconds idle_exit_;
  std::atomic<size_t>& live_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool shutting_ = false;
};

}  // namespace api
