// A loopback HTTP server of one resource for download tests: honours "Range: bytes=N-" with
// 206 answers (or ignores it, or answers a range of its own choosing), can answer a fixed
// status, leave out Content-Length, redirect, and drop the connection after a number of
// body bytes. Every request is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RangeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class RangeServer {
 public:
  explicit RangeServer(std::string content);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  std::string url(const std::string& path = "/file") const;  // "http://127.0.0.1:<port><path>"
  uint16_t port() const;

  void set_content(std::string content);
  // The next `times` answers send only `bytes` bytes of their body, then close.
  void drop_after(uint64_t bytes, int times = 1);
  // Every answer has this status and an empty body (0: serve the resource).
  void set_status(int status);
  // Answers a range request with 200 and the whole resource.
  void set_ignore_range(bool on);
  // Answers a range request with 206 starting at this position instead.
  void set_range_start(std::optional<uint64_t> start);
  // Leaves Content-Length out and ends the body by closing the connection.
  void set_no_length(bool on);
  // Every path other than `target` answers 302 to this address (empty: no redirect).
  void set_redirect(std::string location, std::string target = "/file");

  std::vector<RangeRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
