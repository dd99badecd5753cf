// HTTP/1.1 on the wire for the server: reading a request from the bytes a connection has
// delivered so far (head, then a body framed by Content-Length or chunked coding, then the
// parts of a multipart form), and writing an answer's head. The reader never blocks: it
// consumes what is complete and says whether it needs more, refuses, or has a whole request.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"

namespace api::wire {

// The largest request head accepted (request line and header fields).
inline constexpr size_t kMaxHead = 64 * 1024;

// What the server says about a request whose head has arrived, before its body is read.
struct HeadVerdict {
  std::optional<Response> refusal;  // answered at once; the connection then closes
  size_t body_limit = SIZE_MAX;
};

struct ReadStep {
  enum class Kind { NeedMore, Refuse, Complete };
  Kind kind = Kind::NeedMore;
  bool send_continue = false;  // the client waits for "100 Continue" before its body
  bool body_started = false;   // body bytes were taken in this step
  Response refusal;            // Refuse
  Request request;             // Complete
  bool keep_alive = false;     // Complete: the connection may carry another request
};

class RequestReader {
 public:
  using Check = std::function<HeadVerdict(Request&)>;
  // Consumes from `in` what belongs to the current request.
  ReadStep feed(std::string& in, const Check& check);
  bool in_body() const { return phase_ != Phase::Head; }

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer };
  ReadStep complete();
  ReadStep refuse(int status, std::string_view message);

  Phase phase_ = Phase::Head;
  Request req_;
  bool keep_alive_ = false;
  uint64_t remaining_ = 0;  // Length: body bytes still due; ChunkData: bytes of this chunk
  size_t limit_ = SIZE_MAX;
  std::string body_;
};

// Status line and header fields of an answer, ending with the empty line. Content-Length
// is written for `length` unless the body is chunked; "Connection: close" when `close`.
std::string serialize_head(const Response& res, size_t length, bool close, bool chunked);

// Writes all of `data` to a socket, waiting up to `wait_ms` each time it cannot proceed.
bool send_all(int fd, std::string_view data, int wait_ms);
// Writes `head` and then `body` as one stream of bytes, without joining them first.
bool send_all(int fd, std::string_view head, std::string_view body, int wait_ms);

// The peer's address as text (an IPv4 peer of a dual-stack socket in its IPv4 form).
std::string peer_address(const sockaddr_storage& addr);

// The query of a request target (never the fields of a form body).
std::multimap<std::string, std::string> parse_query(std::string_view target);

// The parts of a multipart/form-data body; false when it does not end properly (the parts
// read before stay in `out`).
bool parse_multipart(std::string_view body, std::string_view boundary, std::vector<FormPart>& out);

}  // namespace api::wire
