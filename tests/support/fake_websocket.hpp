// A WebSocket server on 127.0.0.1 for client tests: it completes the handshake (optionally over
// TLS with a given certificate), records every request and text it receives, and answers each
// received message with frames a script chooses, including what a real browser never sends
// (binary frames, garbage, replies with string ids, late replies) and an abrupt close. It can
// also accept connections and never answer the handshake, send frames and pings whenever the
// test says, record the pongs it gets back, stop reading a connection (a peer whose buffers fill
// up) and drop every connection on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_ws {

struct Frame {
  std::string data;
  bool binary = false;
  // Closes the connection (without a close frame) after the frames before this one are sent.
  bool close = false;
  // A ping carrying `data`.
  bool ping = false;
  // A close frame with `data` as its reason (normal closure; no payload when `data` is empty).
  bool close_frame = false;
  // An unasked pong carrying `data`.
  bool pong = false;

  static Frame text(std::string s) { return Frame{std::move(s), false, false, false}; }
  static Frame bin(std::string s) { return Frame{std::move(s), true, false, false}; }
  static Frame drop() { return Frame{"", false, true, false}; }
  static Frame ping_with(std::string payload) { return Frame{std::move(payload), false, false, true}; }
  static Frame close_with(std::string reason) { return Frame{std::move(reason), false, false, false, true}; }
  static Frame pong_with(std::string payload) { return Frame{std::move(payload), false, false, false, false, true}; }
};

// What the script sees of one received message: its text and its position (0-based) on the
// connection.
using Script = std::function<std::vector<Frame>(const std::string& text, size_t index)>;

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed P-256 certificate for "localhost" and 127.0.0.1, valid for one day.
TlsIdentity self_signed_identity();

struct Options {
  Script script;
  // Accept TCP connections but never complete the WebSocket (or TLS) handshake.
  bool stall_handshake = false;
  // Serve over TLS with this identity.
  std::optional<TlsIdentity> tls;
  // After this many messages on a connection, stop reading it (the connection stays open).
  std::optional<size_t> stop_reading_after;
};

class FakeWebSocketServer {
 public:
  explicit FakeWebSocketServer(Options options);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/devtools/browser/fake" (or "wss://" with TLS).
  std::string url() const;
  // Text of every message received so far, in order, across connections.
  std::vector<std::string> received() const;
  // The raw HTTP request of every completed handshake.
  std::vector<std::string> handshakes() const;
  // Blocks (at most 5 s of real time) until `n` messages have been received.
  bool wait_received(size_t n) const;
  // Blocks (at most `limit` of real time) until `n` handshakes have completed.
  bool wait_handshakes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Sends frames on the newest open connection now (in order, after what is queued there).
  void send(std::vector<Frame> frames);
  // Payloads of the pongs received, in order.
  std::vector<std::string> pongs() const;
  // Connections whose handshake completed and that have not ended.
  size_t open_connections() const;
  // Closes every connection (without a close frame).
  void drop_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_ws
