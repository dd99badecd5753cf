/*
 * Turns socket bytes into events in stages: fill receives into raw_, process strips the chunk
 * framing into body_, next cuts body_ at blank lines, and parse_frame splits a frame into its
 * fields. ended_ is set by a closed or failing socket or by the final chunk, and stops further
 * receiving. Frames already in body_ can still be fetched after that.
 */
#include "event_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "http_client.hpp"

namespace testing_support {

// The initial bytes are processed at once, since they may hold whole frames that no later poll
// would report.
FrameReader::FrameReader(int fd, bool chunked, std::string initial) : fd_(fd), chunked_(chunked) {
  raw_ = std::move(initial);
  process();
}

FrameReader::~FrameReader() { ::close(fd_); }

// False has two meanings, nothing arrived or the stream ended; callers look at ended_ to tell them
// apart.
bool FrameReader::fill(int timeout_ms) {
  if (ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  process();
  return true;
}

void FrameReader::process() {
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
    return;
  }
  // Moves every complete chunk from raw_ to body_.
  while (true) {
    auto eol = raw_.find("\r\n");
    if (eol == std::string::npos) break;
    size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
    // Waits for the whole chunk and its trailing CRLF. In "5\r\nhello\r\n" eol is 1 and size is 5,
    // so 10 bytes must be present; with fewer, raw_ stays as it is until the next fill.
    if (raw_.size() < eol + 2 + size + 2) break;
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      break;
    }
    body_ += raw_.substr(eol + 2, size);
    raw_.erase(0, eol + 2 + size + 2);
  }
}

std::optional<std::string> FrameReader::next(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Buffered frames come before the deadline and ended_ checks, so they are returned even after
    // the stream has closed or with a timeout of 0.
    if (auto end = body_.find("\n\n"); end != std::string::npos) {
      std::string frame = body_.substr(0, end + 2);
      body_.erase(0, end + 2);
      return frame;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ended_) return std::nullopt;
    if (!fill(static_cast<int>(left.count())) && ended_) return std::nullopt;
  }
}

bool FrameReader::closed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // What fill reads here stays in body_, so next can still return those frames afterwards.
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fill(static_cast<int>(left.count()));
  }
  return true;
}

std::optional<Frame> parse_frame(const std::string& raw) {
  // "data: {json}\nevent: {type}\n[id: {n}\n]\n", read by hand: std::regex recurses once per
  // character and a large event's data overflowed the stack under AddressSanitizer.
  auto line = [&](size_t& pos, std::string_view prefix, std::string& out) {
    if (raw.compare(pos, prefix.size(), prefix) != 0) return false;
    const size_t end = raw.find('\n', pos + prefix.size());
    if (end == std::string::npos) return false;
    out = raw.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
    return true;
  };
  size_t pos = 0;
  std::string data, type, id;
  if (!line(pos, "data: ", data) || !line(pos, "event: ", type)) return std::nullopt;
  if (raw.compare(pos, 4, "id: ") == 0) {
    if (!line(pos, "id: ", id) || id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
  }
  // Just the blank line may remain: "data: {}\nevent: x\n\n" has 19 bytes and pos is 18 here.
  // Extra or reordered fields make the frame nullopt.
  if (pos + 1 != raw.size() || raw[pos] != '\n') return std::nullopt;
  Frame f;
  f.data = core::json::Json::parse(data);
  f.type = type;
  f.id = id.empty() ? 0 : std::stoll(id);
  f.at = std::chrono::steady_clock::now();
  return f;
}

std::optional<Frame> next_frame(FrameReader& r, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto raw = r.next(static_cast<int>(left.count()));
    if (!raw) return std::nullopt;
    // Skipped frames do not extend the wait, because the deadline is fixed at entry.
    if (auto f = parse_frame(*raw)) return f;
  }
}

std::unique_ptr<FrameReader> open_event_stream(int port, const std::string& path, std::string* head) {
  std::string h;
  int fd = test_client::open_stream(port, path, &h);
  if (head) *head = h;
  if (fd < 0) return nullptr;
  // Bytes after the blank line that ends the head already belong to the body and must reach the
  // reader, or the first frames would be lost.
  size_t end = h.find("\r\n\r\n");
  bool chunked = h.find("chunked") != std::string::npos;
  return std::make_unique<FrameReader>(fd, chunked, end == std::string::npos ? "" : h.substr(end + 4));
}

}  // namespace testing_support
