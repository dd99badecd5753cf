// Reading a server's event stream over a raw socket: the frames one by one (chunked or not)
// and parsed into their type, data and id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace testing_support {

// Reads the frames of one event stream from a socket (chunked or not).
class FrameReader {
 public:
  // `initial`: body bytes that arrived together with the response head.
  FrameReader(int fd, bool chunked, std::string initial);
  FrameReader(const FrameReader&) = delete;
  ~FrameReader();

  // The next frame ("...\n\n" included); nullopt when none arrives within `timeout_ms` or
  // the stream ended.
  std::optional<std::string> next(int timeout_ms = 5000);
  // True once the server has closed the stream (reads what is left first).
  bool closed(int timeout_ms = 5000);
  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms);  // reads more bytes into body_; false on time-out or end
  void process();             // moves complete data from raw_ to body_
  int fd_;
  bool chunked_;
  bool ended_ = false;
  std::string raw_;   // bytes as received (chunk framing included)
  std::string body_;  // de-chunked bytes not yet returned as frames
};

// One event: "data: <json>\nevent: <type>\nid: <Unix ms>\n\n" (frames of the global stream
// carry no id, and `id` is 0 then), with the moment it was read.
struct Frame {
  std::string type;
  core::json::Json data;
  int64_t id = 0;
  std::chrono::steady_clock::time_point at;
};

// The frame parsed; nullopt for heartbeats and comments.
std::optional<Frame> parse_frame(const std::string& raw);

// The next event frame (heartbeats skipped), or nullopt when none came within `timeout`.
std::optional<Frame> next_frame(FrameReader& r, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Opens `path` on a loopback server as an event stream; the reader owns the socket, and `head`
// receives the response head. Null when the connection failed.
std::unique_ptr<FrameReader> open_event_stream(int port, const std::string& path, std::string* head = nullptr);

}  // namespace testing_support
