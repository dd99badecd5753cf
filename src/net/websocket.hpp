// The one WebSocket client connection of the program (ws:// and wss://), shared by the
// DevTools-protocol client and the relay session: URL reading, the opening (resolve, TCP,
// TLS against the system's trust store with the host checked and named by SNI, the
// handshake with the caller's headers) under one time limit, and then reads and writes of
// whole messages on the connection's own I/O thread. Only websocket.cpp sees Boost.Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace net::ws {

// The parts of a "ws://" or "wss://" URL the opening uses.
struct Url {
  std::string host, port, target;
  bool tls = false;
};
// Fails for another scheme, an empty host, a bad port, or a character that cannot stand in a
// request line (controls, spaces).
core::Result<Url> parse_url(const std::string& url);

// TCP keep-alive probing, so that a peer that vanished (suspend, network change) ends the
// connection instead of leaving it open for ever.
struct KeepAlive {
  int idle_secs = 60;
  int interval_secs = 10;
  int probes = 3;
};

// A control frame from the peer, as seen while a read is under way.
enum class Control { Ping, Pong };

struct OpenOptions {
  // Limit on the whole opening; none waits as long as the network does.
  std::optional<std::chrono::duration<double>> limit;
  // Headers added to the handshake request (each value is checked first).
  std::vector<std::pair<std::string, std::string>> headers;
  // Larger incoming messages end the connection.
  size_t max_message_bytes = size_t{16} << 20;
  std::optional<KeepAlive> keep_alive;
  // Gives the opening up (as failed, "stopped") when requested.
  std::stop_token stop;
  // Measures `limit` (the real clock when empty).
  std::shared_ptr<core::Clock> clock;
  // Called on the I/O thread for each ping and pong that arrives while a read is under way
  // (pings are still answered by the connection itself).
  std::function<void(Control)> on_control;
};

struct OpenError {
  enum class Kind { BadUrl, BadHeader, TimedOut, Failed } kind = Kind::Failed;
  std::string text;
};

// One received message, or the end of the connection (`ended`, with the reason in `error`).
struct ReadResult {
  bool ended = false;
  std::string error;
  std::string data;
  bool binary = false;
  // The connection ended without a close frame from the peer: the peer went, or this side
  // closed it while the read was under way (`ended` is set too).
  bool eof = false;
  // The connection ended with the peer's close frame (`ended` is set too); its reason text.
  bool close_frame = false;
  std::string close_reason;
};

// Why a header value cannot be sent: a control character other than tab; nullopt when it can.
std::optional<std::string> header_value_error(const std::string& value);

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  // Closes the socket and joins the I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `url`; the error says whether the URL, a header, the limit or the network failed.
  static std::pair<std::unique_ptr<Connection>, std::optional<OpenError>> open(const std::string& url,
                                                                           const OpenOptions& options);

  // Reads the next message and hands it to `done` on the I/O thread (which must not block it
  // long). One read at a time; the caller asks for the next one when it is ready for it, so a
  // slow consumer slows the peer instead of queueing without end. Pings are answered with
  // pongs carrying the same bytes while a read is under way.
  void read_next(std::function<void(ReadResult)> done);

  // Sends one text message and waits until it is written (never call it on the I/O thread).
  core::Status write_text(const std::string& text);
  // Queues one text (or, with `binary`, binary) message and returns at once; `done` runs on
  // the I/O thread once it is written (false when the write failed). Messages leave in the
  // order they were queued.
  void write_async(std::string text, std::function<void(bool ok, const std::string& error)> done,
                   bool binary = false);
  // Queues a pong with empty data, or a close frame without code or reason (whose `done`
  // runs once the peer's close frame came back or the connection failed), behind the
  // messages already queued.
  void pong_async(std::function<void(bool ok, const std::string& error)> done);
  void close_async(std::function<void(bool ok, const std::string& error)> done);
  // Runs `f` on the I/O thread.
  void post(std::function<void()> f);

  // Closes the socket from any thread: the read and write under way fail at once.
  void close();

  // The socket's descriptor (for checks of its options).
  int native_handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net::ws
