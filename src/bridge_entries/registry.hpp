// The one relay registry of a process: the state shared by the relay session, its frame
// dispatcher, the proxy and stream-relay tasks, the relay settings endpoints and the connector
// runtime. It is registered in AppState::services under service_name::bridge; its stop ends
// the session and every task the relay started, and joins their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge_entries/channels.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace app_state { struct AppState; }
namespace net::ws { class Connection; }

namespace bridge_entries {

using core::json::Json;

// Text waiting in one session's writer queue beyond which the session ends as if the relay
// had closed it: a relay that stops reading must not grow memory without end.
inline constexpr size_t kWriterQueueLimit = size_t{64} << 20;
// Larger messages from the relay end the session.
inline constexpr size_t kMaxIncomingMessage = size_t{16} << 20;

// The writer queue of one session: text frames in order, for any number of producers and the
// one writer, which each push wakes. Closed when the session ends; a frame pushed then is dropped.
class FrameQueue {
 public:
  // `on_overflow` runs once, outside the queue's lock, when a push takes the queue past
  // `limit_bytes`; the queue is closed then.
  FrameQueue(size_t limit_bytes, std::function<void()> on_overflow);
  // False (frame dropped) when the queue is closed.
  bool push(std::string text);
  // The next frame if one waits.
  std::optional<std::string> try_pop();
  // `f` runs after every push that queued a frame (outside the queue's lock).
  void on_push(std::function<void()> f);
  void close();
  bool closed() const;
  size_t pending_bytes() const;

 private:
  mutable std::mutex mu_;
  std::list<std::string> items_;
  size_t bytes_ = 0;
  size_t limit_;
  bool closed_ = false;
  std::function<void()> on_overflow_;
  std::function<void()> on_push_;
};
using FrameSender = std::shared_ptr<FrameQueue>;

// A single-permit notification: a notify given while nobody waits is kept (once) and ends the
// next wait at once.
class Wake {
 public:
  void notify();
  // Waits up to `d` on `clock`; true when a notify ended the wait (its permit is used up).
  bool wait_for(core::Clock& clock, core::Clock::duration d, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Tasks the relay starts (proxied requests, event-stream relays), on the shared blocking pool
// (whose threads are reused, so a request never waits for a thread to be made): each gets a
// stop token that the group's stop requests, and stop waits until they have all ended;
// nothing starts after it.
class TaskGroup {
 public:
  ~TaskGroup() { stop_and_join(); }
  // False when the group was stopped (the job is not run).
  bool start(std::function<void(std::stop_token)> job);
  void stop_and_join();
  size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::stop_source stop_;
  size_t running_ = 0;
  bool stopped_ = false;
};

class BridgeRegistry {
 public:
  explicit BridgeRegistry(std::shared_ptr<core::Clock> clock = nullptr);
  ~BridgeRegistry();

  // Share records known through the relay, connect requests waiting for an answer, current
  // share connections (they outlive sessions).
  core::Guarded<std::vector<Json>> shares;
  core::Guarded<std::vector<Json>> pending_requests;
  core::Guarded<std::vector<Json>> connections;
  // The app-API entries the relay assigned in this session.
  core::Guarded<std::optional<std::string>> api_entry;
  core::Guarded<std::optional<std::string>> stream_entry;
  // Wakes the relay connection task (after a change of the relay settings).
  Wake wake;
  // The current session's writer queue.
  core::Guarded<std::optional<FrameSender>> outbound;
  std::atomic<bool> connected{false};
  std::atomic<bool> connecting{false};
  // Running event-stream relays by upstream id; requesting stop aborts one.
  core::Guarded<std::map<std::string, std::shared_ptr<std::stop_source>>> relays;

  // The entry names ("api", "stream") the current session asked the relay for; an assignment
  // of any other name is not recorded.
  core::Guarded<std::set<std::string>> requested_entries;
  // "share.connect" frames this process sent that the relay has not yet granted or denied; only
  // while one is open may a grant switch remote mode on.
  std::atomic<int> unanswered_connects{0};

  // The channels reached through the relay (NoChannels until the channel store plugs in).
  core::Guarded<std::shared_ptr<ChannelAccess>> channels{std::make_shared<NoChannels>()};

  std::shared_ptr<core::Clock> clock;
  TaskGroup tasks;
  // Set by the first spawn: one connection task per registry.
  std::atomic<bool> spawned{false};

  // Ends the connection task and the session, aborts every task and joins them.
  void stop_and_join();
  // The same without waiting: stop is requested and the connection closed.
  void request_stop();
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // The connection task's own bookkeeping (session.cpp).
  void set_connection(std::shared_ptr<net::ws::Connection> c);
  void task_started();
  void task_ended();

 private:
  std::stop_source stop_;
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool task_running_ = false;
  std::mutex conn_mu_;
  std::shared_ptr<net::ws::Connection> conn_;
};

// The registry of `app`, made and registered on first use (with `clock` when given then).
std::shared_ptr<BridgeRegistry> registry(app_state::AppState& app, std::shared_ptr<core::Clock> clock = nullptr);

}  // namespace bridge_entries
