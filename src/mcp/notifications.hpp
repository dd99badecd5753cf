// What a tool server sends of its own accord: the notifications passed on to subscribers (a
// resource updated, a list changed), the answers to the server's requests, the connection's
// queue of passed-on notifications and the subscriptions that read it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace mcp::notifications {

using Json = core::json::Json;

// The passed-on form of a server notification, or nothing for the kinds that are dropped
// (progress, cancellations, log messages and anything unknown).
std::optional<Json> pass_on(const std::string& method, const Json* params);

// The whole reply to a server request with `id` (a result or a -32601 error).
Json answer_server_request(const Json& id, const std::string& method);

// The connection's queue: never makes the connection wait, and keeps the newest 10,000
// notices when nobody reads them. One reader takes values at a time.
class NotificationQueue {
 public:
  static constexpr size_t kMaxQueued = 10000;
  void push(Json value);
  // The connection is gone: readers get what is queued, then the end.
  void end();
  // The next value; nothing once the queue has ended and is empty, or on a stop request.
  std::optional<Json> pop(std::stop_token stop);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Json> items_;
  bool ended_ = false;
  bool reading_ = false;  // a reader holds the receiving end
};

// One subscription: a forwarding thread moves notices from the connection's queue into a
// buffer of at most 100 unread items; dropping the subscription stops the thread.
class NotificationStream {
 public:
  static constexpr size_t kCapacity = 100;
  explicit NotificationStream(std::shared_ptr<NotificationQueue> queue);
  ~NotificationStream();
  NotificationStream(const NotificationStream&) = delete;
  NotificationStream& operator=(const NotificationStream&) = delete;

  // The next notice, waiting at most `limit`; nothing when none came in time or the stream
  // has ended (see ended()).
  std::optional<Json> next(std::chrono::milliseconds limit);
  // True once the connection is gone and every notice of this stream was read.
  bool ended() const;
  size_t buffered() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Json> items;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::jthread forwarder_;
};

}  // namespace mcp::notifications
