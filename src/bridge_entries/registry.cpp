#include "bridge_entries/registry.hpp"

#include "app_state/app_state.hpp"
#include "net/websocket.hpp"

namespace bridge_entries {

// ---------------------------------------------------------------- writer queue

FrameQueue::FrameQueue(size_t limit_bytes, std::function<void()> on_overflow)
    : limit_(limit_bytes), on_overflow_(std::move(on_overflow)) {}

bool FrameQueue::push(std::string text) {
  std::function<void()> overflow;
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    bytes_ += text.size();
    if (bytes_ > limit_) {
      closed_ = true;
      items_.clear();
      bytes_ = 0;
      overflow = std::move(on_overflow_);
    } else {
      items_.push_back(std::move(text));
    }
  }
  cv_.notify_all();
  if (overflow) {
    overflow();
    return false;
  }
  return true;
}

std::optional<std::string> FrameQueue::pop(std::stop_token stop) {
  std::unique_lock l(mu_);
  cv_.wait(l, stop, [&] { return closed_ || !items_.empty(); });
  if (closed_ || items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  bytes_ -= text.size();
  return text;
}

void FrameQueue::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    on_overflow_ = nullptr;
  }
  cv_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

size_t FrameQueue::pending_bytes() const {
  std::lock_guard g(mu_);
  return bytes_;
}

// ---------------------------------------------------------------- wake

void Wake::notify() {
  {
    std::lock_guard g(mu_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool Wake::wait_for(core::Clock& clock, core::Clock::duration d, std::stop_token stop) {
  std::unique_lock l(mu_);
  bool woken = clock.wait_for(cv_, l, std::move(stop), d, [&] { return permit_; });
  permit_ = false;
  return woken;
}

// ---------------------------------------------------------------- tasks

bool TaskGroup::start(std::function<void(std::stop_token)> job) {
  std::list<Task> finished;  // joined outside the lock
  std::lock_guard g(mu_);
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([job = std::move(job), done](std::stop_token stop) mutable {
                          job(stop);
                          job = nullptr;
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::stop_and_join() {
  std::list<Task> all;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::running() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------- registry

BridgeRegistry::BridgeRegistry(std::shared_ptr<core::Clock> c) : clock(c ? std::move(c) : core::system_clock()) {}

BridgeRegistry::~BridgeRegistry() { stop_and_join(); }

void BridgeRegistry::request_stop() {
  stop_.request_stop();
  wake.notify();
  std::shared_ptr<net::ws::Connection> c;
  {
    std::lock_guard g(conn_mu_);
    c = conn_;
  }
  if (c) c->close();
}

void BridgeRegistry::stop_and_join() {
  request_stop();
  {
    std::unique_lock l(task_mu_);
    task_cv_.wait(l, [&] { return !task_running_; });
  }
  tasks.stop_and_join();
}

void BridgeRegistry::set_connection(std::shared_ptr<net::ws::Connection> c) {
  {
    std::lock_guard g(conn_mu_);
    conn_ = c;
  }
  // A stop requested while the connection opened closes it now.
  if (c && stopping()) c->close();
}

void BridgeRegistry::task_started() {
  std::lock_guard g(task_mu_);
  task_running_ = true;
}

void BridgeRegistry::task_ended() {
  {
    std::lock_guard g(task_mu_);
    task_running_ = false;
  }
  task_cv_.notify_all();
}

std::shared_ptr<BridgeRegistry> registry(app_state::AppState& app, std::shared_ptr<core::Clock> clock) {
  static std::mutex mu;
  std::lock_guard g(mu);
  if (auto r = app.services.get<BridgeRegistry>(app_state::service_name::bridge)) return r;
  auto r = std::make_shared<BridgeRegistry>(std::move(clock));
  auto s = app_state::Service::of(std::string(app_state::service_name::bridge), r);
  std::weak_ptr<BridgeRegistry> weak = r;
  s.stop = [weak] {
    if (auto reg = weak.lock()) reg->stop_and_join();
  };
  // Refused only while the process is ending: the registry then serves this caller alone.
  (void)app.services.add(std::move(s));
  return r;
}

}  // namespace bridge_entries
