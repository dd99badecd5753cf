// The background tasks of one owner: each runs on a thread of its own, finished ones are
// joined as new ones start, and stop_all asks every task to stop and joins them all.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace memory_extract {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { stop_all(); }

  // Starts `fn` on its own thread; false (and nothing runs) once stop_all has begun.
  bool spawn(std::function<void(std::stop_token)> fn);
  // Requests every task to stop and waits for all of them; later spawns are refused.
  void stop_all();
  // Number of tasks not yet finished.
  size_t running() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
  bool stopping_ = false;
};

}  // namespace memory_extract
