#include "bridge_entries/registry.hpp"

#include "bridge_entries/store_channels.hpp"
#include "connectors/manager.hpp"

#include "app_state/app_state.hpp"
#include "core/blocking_pool.hpp"
#include "net/websocket.hpp"

namespace bridge_entries {

// ---------------------------------------------------------------- writer queue

FrameQueue::FrameQueue(size_t limit_bytes, std::function<void()> on_overflow)
    : limit_(limit_bytes), on_overflow_(std::move(on_overflow)) {}

bool FrameQueue::push(std::string text) {
  std::function<void()> overflow, pushed;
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
      pushed = on_push_;
    }
  }
  if (overflow) {
    overflow();
    return false;
  }
  if (pushed) pushed();
  return true;
}

std::optional<std::string> FrameQueue::try_pop() {
  std::lock_guard g(mu_);
  if (closed_ || items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  bytes_ -= text.size();
  return text;
}

void FrameQueue::on_push(std::function<void()> f) {
  std::lock_guard g(mu_);
  on_push_ = std::move(f);
}

void FrameQueue::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    on_overflow_ = nullptr;
    on_push_ = nullptr;
  }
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
  {
    std::lock_guard g(mu_);
    if (stopped_) return false;
    ++running_;
  }
  core::blocking::spawn([this, job = std::move(job), token = stop_.get_token()]() mutable {
    try {
      job(token);
    } catch (...) {
      // A task's failure is its own; the group only counts it as ended.
    }
    job = nullptr;  // what the task holds goes before it counts as ended
    std::lock_guard g(mu_);
    --running_;
    cv_.notify_all();  // under the lock, for the same reason as task_ended
  });
  return true;
}

void TaskGroup::stop_and_join() {
  std::unique_lock l(mu_);
  stopped_ = true;
  stop_.request_stop();
  cv_.wait(l, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard g(mu_);
  return running_;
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
  // Notified under the lock: the waiter (a destructor, perhaps) returns only after the unlock,
  // the last touch of this object by the task.
  std::lock_guard g(task_mu_);
  task_running_ = false;
  task_cv_.notify_all();
}

std::shared_ptr<BridgeRegistry> registry(app_state::AppState& app, std::shared_ptr<core::Clock> clock) {
  static std::mutex mu;
  std::lock_guard g(mu);
  if (auto r = app.services.get<BridgeRegistry>(app_state::service_name::bridge)) return r;
  auto r = std::make_shared<BridgeRegistry>(std::move(clock));
  // The channels reached through the relay are the connector manager's, when it runs here.
  if (auto channels = connectors::manager::of(app.services)) r->channels.set(std::make_shared<StoreChannels>(channels));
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
