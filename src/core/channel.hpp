// The three channel kinds the program uses everywhere:
//  - an unbounded multi-producer queue (Sender/Receiver),
//  - a bounded broadcast whose slow receivers skip ahead and are told how much they missed,
//  - a one-shot for a single value.
// All blocking receives take a std::stop_token; timed ones also take a Clock. A receiver
// may instead register a wake-up call (on_change) and take values with try_recv, so that one
// thread can serve many receivers without blocking on any of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.hpp"

namespace core {

// ---------------------------------------------------------------- unbounded queue

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  // Called with `mu` held after a value arrives and when the last sender goes; it must be
  // quick and must not touch this channel.
  std::function<void()> on_change;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) { std::swap(s_, o.s_); return *this; }
  ~Sender() { detach(); }

  // Queues the value; false (value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard g(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
      if (s_->on_change) s_->on_change();
    }
    s_->cv.notify_one();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return !s_->receiver_alive;
  }
  // Items waiting to be received.
  size_t backlog() const {
    if (!s_) return 0;
    std::lock_guard g(s_->mu);
    return s_->items.size();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      --s_->senders;
      if (s_->senders == 0 && s_->on_change) s_->on_change();
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept { close(); s_ = std::move(o.s_); return *this; }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt when every sender is gone (and the queue is
  // drained) or when stop is requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, stop, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }
  // Like recv, but gives up at the deadline of `clock`.
  std::optional<T> recv_until(Clock& clock, Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    clock.wait_until(s_->cv, lock, stop, deadline,
                     [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }
  std::optional<T> recv_for(Clock& clock, Clock::duration d, std::stop_token stop = {}) {
    return recv_until(clock, clock.now() + d, std::move(stop));
  }
  std::optional<T> try_recv() {
    std::lock_guard g(s_->mu);
    return pop_locked();
  }
  // True when every sender is gone and nothing is left to receive.
  bool is_finished() const {
    std::lock_guard g(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }
  // Refuses further sends; queued values can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->receiver_alive = false;
    s_->on_change = nullptr;
  }
  // `wake` runs (with the channel's lock held: it must be quick and must not touch the
  // channel) whenever a value arrives or the last sender goes.
  void on_change(std::function<void()> wake) {
    std::lock_guard g(s_->mu);
    s_->on_change = std::move(wake);
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------- bounded broadcast

template <class T>
struct BroadcastRecv {
  enum class Kind { Value, Lagged, Closed, Empty } kind = Kind::Empty;
  std::optional<T> value;  // set for Value
  uint64_t skipped = 0;    // set for Lagged: how many values this receiver missed
};

template <class T>
class BroadcastReceiver;

// A ring of the last `capacity` values. Sending never blocks; a receiver that falls more
// than `capacity` values behind gets one Lagged result and continues from the oldest kept.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity; }
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;

  // Delivers to every current receiver; returns how many there were.
  size_t send(T value) {
    size_t n;
    {
      std::lock_guard g(s_->mu);
      s_->ring.push_back(std::move(value));
      ++s_->next_seq;
      if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
      n = s_->receivers;
      for (auto& [id, wake] : s_->listeners) wake();
    }
    s_->cv.notify_all();
    return n;
  }
  BroadcastReceiver<T> subscribe();
  size_t receiver_count() const {
    std::lock_guard g(s_->mu);
    return s_->receivers;
  }
  void close() {
    {
      std::lock_guard g(s_->mu);
      s_->closed = true;
      for (auto& [id, wake] : s_->listeners) wake();
    }
    s_->cv.notify_all();
  }

  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> ring;
    uint64_t next_seq = 0;  // sequence number the next sent value gets
    size_t capacity = 0;
    size_t receivers = 0;
    bool closed = false;
    // Wake-up calls of receivers that do not block (run with `mu` held).
    std::map<uint64_t, std::function<void()>> listeners;
    uint64_t next_listener = 0;
  };

 private:
  std::shared_ptr<State> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  using State = typename Broadcast<T>::State;
  using Kind = typename BroadcastRecv<T>::Kind;

  BroadcastReceiver(std::shared_ptr<State> s, uint64_t next) : s_(std::move(s)), next_(next) {
    std::lock_guard g(s_->mu);
    ++s_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : s_(std::move(o.s_)), next_(o.next_), listener_(std::exchange(o.listener_, std::nullopt)) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    --s_->receivers;
    if (listener_) s_->listeners.erase(*listener_);
  }

  // `wake` runs (with the broadcast's lock held: it must be quick and must not touch the
  // broadcast) whenever a value is sent or the broadcast closes.
  void on_change(std::function<void()> wake) {
    std::lock_guard g(s_->mu);
    if (!listener_) listener_ = s_->next_listener++;
    s_->listeners[*listener_] = std::move(wake);
  }

  // Blocks until a value, a lag report or closing; Empty when stopped.
  BroadcastRecv<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, stop, [&] { return next_ < s_->next_seq || s_->closed; });
    return take_locked();
  }
  BroadcastRecv<T> recv_until(Clock& clock, Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    clock.wait_until(s_->cv, lock, stop, deadline,
                     [&] { return next_ < s_->next_seq || s_->closed; });
    return take_locked();
  }
  BroadcastRecv<T> try_recv() {
    std::lock_guard g(s_->mu);
    return take_locked();
  }

 private:
  BroadcastRecv<T> take_locked() {
    BroadcastRecv<T> r;
    uint64_t oldest = s_->next_seq - s_->ring.size();
    if (next_ < oldest) {
      r.kind = Kind::Lagged;
      r.skipped = oldest - next_;
      next_ = oldest;
      return r;
    }
    if (next_ < s_->next_seq) {
      r.kind = Kind::Value;
      r.value = s_->ring[next_ - oldest];
      ++next_;
      return r;
    }
    r.kind = s_->closed ? Kind::Closed : Kind::Empty;
    return r;
  }
  std::shared_ptr<State> s_;
  uint64_t next_;
  std::optional<uint64_t> listener_;
};

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe() {
  uint64_t next;
  {
    std::lock_guard g(s_->mu);
    next = s_->next_seq;
  }
  return BroadcastReceiver<T>(s_, next);
}

// ---------------------------------------------------------------- one-shot

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { finish(); }
  // Delivers the value; a second send is ignored.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      if (!s_->value) s_->value = std::move(value);
    }
    finish();
  }

 private:
  void finish() {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  // The value, or nullopt when the sender went away without sending or stop was requested.
  std::optional<T> wait(std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, stop, [&] { return s_->value.has_value() || s_->sender_gone; });
    return s_->value;
  }
  std::optional<T> wait_until(Clock& clock, Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    clock.wait_until(s_->cv, lock, stop, deadline,
                     [&] { return s_->value.has_value() || s_->sender_gone; });
    return s_->value;
  }
  std::optional<T> try_get() {
    std::lock_guard g(s_->mu);
    return s_->value;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace core
