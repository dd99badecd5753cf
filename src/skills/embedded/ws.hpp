// WebSocket connections of endpoint scripts: handles in three process-wide tables (entries,
// received frames, closed marks) and one connection task per handle, owned by the endpoint
// call that opened it and ended when that call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace skills::embedded {

// A handle's queue of received frames holds at most this many; later ones are dropped.
inline constexpr size_t kWsInboxLimit = 1024;
// Opening a connection, and waiting for it to open, may take this long.
inline constexpr std::chrono::seconds kWsOpenLimit{20};
// How often a waiting receive looks at its queue.
inline constexpr std::chrono::milliseconds kWsRecvPoll{15};
// A larger incoming message ends the connection.
inline constexpr size_t kWsMaxMessage = size_t{16} << 20;

// The clock of the opening limit and the receive waits (the real one unless a test sets one).
void set_ws_clock(std::shared_ptr<core::Clock> clock);
std::shared_ptr<core::Clock> ws_clock();

// The connection tasks of one endpoint call. Destroying it ends them where they stand: their
// connections drop, no closed mark is set and the handles' entries and queues stay.
class WsScope {
 public:
  WsScope();
  ~WsScope();
  WsScope(const WsScope&) = delete;
  WsScope& operator=(const WsScope&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The socket form of a URL's origin ("ws://host[:port]", "wss://host[:port]", else
// "scheme://host") and its web form (http/https in place of ws/wss).
std::pair<std::string, std::string> ws_origin_forms(std::string_view url);

// The bodies of tv.__wsConnect, __wsSend, __wsRecv and __wsClose; each answer is a compact
// JSON object text. Send and receive block (send up to the opening limit, receive up to its
// timeout) and give up when `stop` is requested.
std::string ws_connect(WsScope& scope, const std::vector<std::string>& allowed, const std::string& url,
                       std::string_view headers_json);
std::string ws_send(uint32_t handle, std::string data, std::stop_token stop = {});
std::string ws_recv(uint32_t handle, uint64_t timeout_ms, std::stop_token stop = {});
// The answer of a receive that needs no wait: a queued frame of an open handle; none when the
// receive would have to wait (or the handle is not open).
std::optional<std::string> ws_recv_ready(uint32_t handle);
void ws_close(uint32_t handle);

// Closes every handle in the list (those a stopped session's run opened) and marks each
// closed, so that the run's later receives answer "closed".
void ws_close_marked(const std::vector<uint32_t>& handles);

// Frames waiting in the handle's queue.
size_t ws_queued(uint32_t handle);
// Table lookups for tests and the closed-mark operations.
bool ws_is_closed(uint32_t handle);
void ws_clear_closed(uint32_t handle);
void ws_mark_closed(uint32_t handle);
uint32_t ws_alloc_handle();

}  // namespace skills::embedded
