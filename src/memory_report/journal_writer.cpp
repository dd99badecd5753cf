/*
 * Feeds a mutex-guarded queue from any number of callers and empties it with a pool task that
 * exists only while there is work. A report goes from record_later through push to work, which
 * calls record; if no writer accepts it, record_later calls record itself. Draining waits on both
 * the queue and the running flag, since the last report leaves the queue before it is written.
 */
#include "memory_report/journal_writer.hpp"

#include "app_state/app_state.hpp"
#include "core/blocking_pool.hpp"

namespace memory_report {

bool JournalWriter::push(std::weak_ptr<app_state::AppState> app, MemoryChangeReport report) {
  bool start = false;
  {
    std::lock_guard g(mu_);
    if (stopping_) return false;
    queue_.push_back(Job{std::move(app), std::move(report)});
    // Set under the same lock as the enqueue, so two simultaneous pushes cannot both start a task.
    if (!running_) running_ = start = true;
  }
  if (start) core::blocking::spawn([self = shared_from_this()] { self->work(); });
  return true;
}

void JournalWriter::work() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Recording runs unlocked so that pushes are not held up by it. If the application state is
    // already gone, the report is dropped.
    lock.unlock();
    if (auto app = job.app.lock()) record(*app, job.report);
    lock.lock();
  }
  // Cleared under the lock that saw the queue empty: a push either lands before that check and is
  // picked up here, or finds the flag false and starts a new task.
  running_ = false;
  cv_.notify_all();
}

void JournalWriter::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void JournalWriter::stop() {
  {
    std::lock_guard g(mu_);
    // Must precede the drain, so that no new report can prolong the wait.
    stopping_ = true;
  }
  drain();
}

namespace {

std::shared_ptr<JournalWriter> writer_of(app_state::AppState& app) {
  if (auto w = app.services.get<JournalWriter>(kWriterService)) return w;
  auto w = std::make_shared<JournalWriter>();
  auto reg = app_state::Service::of(std::string(kWriterService), w);
  reg.stop = [weak = std::weak_ptr<JournalWriter>(w)] {
    if (auto writer = weak.lock()) writer->stop();
  };
  if (app.services.add(std::move(reg)).ok()) return w;
  // Another caller registered one first, or the services are stopping.
  return app.services.get<JournalWriter>(kWriterService);
}

}  // namespace

void record_later(const std::shared_ptr<app_state::AppState>& app, MemoryChangeReport report) {
  if (!app || report.empty()) return;
  auto w = writer_of(*app);
  if (w && w->push(app, report)) return;
  record(*app, report);
}

void wait_recorded(app_state::AppState& app) {
  if (auto w = app.services.get<JournalWriter>(kWriterService)) w->drain();
}

}  // namespace memory_report
