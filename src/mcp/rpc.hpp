// JSON-RPC 2.0 over one transport: one service thread reads the transport and hands each
// answer to the request with its id, so any number of requests may be in flight at once.
// What the server sends on its own is handled here too: its requests are answered at once
// and the notifications worth passing on go to the connection's notification queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/notifications.hpp"
#include "mcp/transport.hpp"

namespace mcp::rpc {

using Json = core::json::Json;

// Error kind of a request whose caller's time limit ran out (the request is abandoned).
inline constexpr int kTimedOut = 1;

class RpcClient {
 public:
  explicit RpcClient(std::unique_ptr<transport::Transport> t);
  // Closes the transport and joins the service thread.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends a request and waits for its result. Failures read "Mcp error: {code}: {message}"
  // (an error answer), "Transport send error: {}", "Transport closed" or the transport's
  // own failure. With `limit`, a request still open when it runs out is abandoned and
  // fails with kind kTimedOut; a late answer is dropped.
  core::Result<Json> request(const std::string& method, std::optional<Json> params,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);
  core::Status notify(const std::string& method, std::optional<Json> params);

  // Every item of a paged listing (`key` of each result), following nextCursor. A cursor
  // seen before, or more than kMaxPages pages, ends the listing with a failure.
  static constexpr size_t kMaxPages = 10000;
  core::Result<std::vector<Json>> list_all(const std::string& method, const std::string& key);

  // Ends the connection: the transport is closed and waiting requests fail.
  void close();
  // Why the connection ended, once it has (this end's close gives "Transport closed").
  std::optional<std::string> ended() const;

  // The connection's passed-on notifications; the queue ends with the connection.
  std::shared_ptr<notifications::NotificationQueue> notifications() const { return notifications_; }

 private:
  // One open request; its own condition wakes only its caller when the answer is in, so many
  // concurrent callers do not all wake for each answer.
  struct Pending {
    std::optional<core::Result<Json>> outcome;
    std::condition_variable cv;
  };
  void serve();
  void handle(Json msg);
  void fail_all(const std::string& cause);

  std::unique_ptr<transport::Transport> transport_;
  std::shared_ptr<notifications::NotificationQueue> notifications_ = std::make_shared<notifications::NotificationQueue>();
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 0;
  std::optional<std::string> ended_;  // why the connection ended, once it has
  std::once_flag close_once_;
  std::thread service_;
};

}  // namespace mcp::rpc
