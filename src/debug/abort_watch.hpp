// Turns a run's abort flag (an atomic set when the user stops the run) into a stop token for
// the debug engine's commands: a watcher polls the flag every 50 ms and requests the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

namespace debug {

class AbortWatch {
 public:
  explicit AbortWatch(std::shared_ptr<std::atomic<bool>> flag) {
    if (!flag) return;
    watcher_ = std::jthread([this, flag = std::move(flag)](std::stop_token own) {
      while (!own.stop_requested()) {
        if (flag->load()) {
          source_.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;
  ~AbortWatch() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;  // last: stopped and joined before the source goes
};

}  // namespace debug
