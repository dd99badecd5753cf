// Journalling that the caller does not wait for: reports are queued per application state
// and recorded in order by one task at a time on the blocking pool. The queue is registered
// with the application's services under "memory_report" the first time it is needed;
// stopping the services waits until everything queued is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "memory_report/report.hpp"

namespace memory_report {

inline constexpr std::string_view kWriterService = "memory_report";

class JournalWriter : public std::enable_shared_from_this<JournalWriter> {
 public:
  // Queues the report; false once the writer has stopped (nothing is queued then).
  bool push(std::weak_ptr<app_state::AppState> app, MemoryChangeReport report);
  // Waits until the queue is empty and no report is being written.
  void drain();
  // Refuses later pushes and waits for what is queued.
  void stop();

 private:
  struct Job {
    std::weak_ptr<app_state::AppState> app;
    MemoryChangeReport report;
  };
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool running_ = false;  // a pool task is recording the queue
  bool stopping_ = false;
};

// Hands the report to the application's journal writer and returns at once. When no writer
// can take it (the services are stopping) the report is recorded before returning.
void record_later(const std::shared_ptr<app_state::AppState>& app, MemoryChangeReport report);

// Waits until the application's writer has recorded everything queued so far.
void wait_recorded(app_state::AppState& app);

}  // namespace memory_report
