// The one channel to a Chromium-family browser: a DevTools Protocol connection over one
// WebSocket. Commands carry a numeric id and wait for the reply with that id; unsolicited
// events fan out to subscribers through a bounded broadcast. Any number of threads may send
// on one client at once. Commands for one page carry that page's DevTools session id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace dererir_ude::cdp::client {

using core::json::Json;

// The six kinds of client failure; a failed call's core::Error carries the kind and the
// display text below.
enum class CdpErrorKind {
  WebSocket = 1,      // "WebSocket connection failed: " + text
  Timeout,            // "Command timed out after {secs}s: {method}"
  Protocol,           // "CDP error for {method}: {message}"
  ChannelClosed,      // "WebSocket closed while awaiting response"
  Serialization,      // "Serialization error: " + text
  Other,              // the text alone
};

struct CdpError {
  static core::Error web_socket(const std::string& text);
  static core::Error timeout(const std::string& method, double secs);
  static core::Error protocol(const std::string& method, const std::string& message);
  static core::Error channel_closed();
  static core::Error serialization(const std::string& text);
  static core::Error other(const std::string& text);
  static CdpErrorKind kind_of(const core::Error& e) { return static_cast<CdpErrorKind>(e.kind); }
};

// Seconds in their shortest decimal form: 60, 2.5.
std::string format_secs(double secs);

struct CdpErrorDetails {
  int64_t code = -1;
  std::string message = "unknown error";
  std::optional<Json> data;
};

struct CdpResponse {
  int64_t id = 0;
  std::optional<Json> result;
  std::optional<CdpErrorDetails> error;
};

struct CdpEvent {
  std::string method;
  Json params = Json::object();
  std::optional<std::string> session_id;
};

inline constexpr size_t kEventCapacity = 1024;
inline constexpr double kDefaultLimitSecs = 60;
// The largest message the client accepts: a page of tens of megabytes captures into one.
inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;

class CdpClient {
 public:
  struct Impl;
  explicit CdpClient(std::shared_ptr<Impl> impl);
  // Closes the connection and joins its I/O thread: the reader is owned by the client.
  ~CdpClient();
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // Opens a "ws://" or "wss://" URL of the browser or of one target. With a limit, the whole opening
  // (resolve, connect, handshake) must finish within it. The handshake sends no Origin
  // header: the browser refuses DevTools connections that carry one.
  // `max_message_bytes` replaces kMaxMessageBytes as the largest message accepted.
  static core::Result<std::shared_ptr<CdpClient>> connect(
      const std::string& ws_url, std::optional<double> limit_secs = std::nullopt,
      std::shared_ptr<core::Clock> clock = nullptr, std::optional<size_t> max_message_bytes = std::nullopt);

  // Sends one command and waits at most `limit_secs` (60 when absent) for its reply. A
  // reply with an "error" member fails with the Protocol kind; so does any command once
  // the connection has ended ("websocket closed").
  core::Result<CdpResponse> send_session(const std::string& method, const Json& params,
                                         const std::optional<std::string>& session_id,
                                         std::optional<double> limit_secs);
  core::Result<CdpResponse> send(const std::string& method, const Json& params);

  // "Runtime.evaluate" on a page; the whole evaluation result (exception details included).
  core::Result<Json> evaluate(const std::string& session_id, const std::string& script,
                              bool return_by_value, bool await_promise);
  // "Page.captureScreenshot", decoded; quality is capped at 100.
  core::Result<std::string> capture_screenshot(const std::string& session_id,
                                               const std::string& format,
                                               std::optional<uint32_t> quality,
                                               bool capture_beyond_viewport);

  // Every event that arrives after this call, in arrival order.
  core::BroadcastReceiver<CdpEvent> on_event();

  // The browser's HTTP DevTools address ("http://127.0.0.1:9222") to its WebSocket URL.
  static core::Result<std::string> resolve_debugger_url(const std::string& http_url);

  const std::string& ws_url() const { return ws_url_; }
  // Commands still waiting for a reply.
  size_t pending_count() const;
  // True once the connection has ended (the browser closed it, it broke, or a message broke
  // the protocol or the size limit); every command then fails with "websocket closed".
  bool is_closed() const;
  // Why the connection ended, once it has: the transport's error (a message over the size
  // limit, a broken socket) or "the browser closed the connection"; nothing while open.
  std::optional<std::string> closed_reason() const;

 private:
  std::shared_ptr<Impl> impl_;
  std::string ws_url_;
};

}  // namespace dererir_ude::cdp::client
