// A small loopback HTTP client for the server tests (libcurl), and raw sockets for
// holding many event streams open at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_client {

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  double seconds = 0;
  std::string error;  // transport failure, empty on success

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;
  bool expect_continue = false;  // announce the body with Expect: 100-continue
  long timeout_ms = 10000;
};

Reply request(const Call& call);
inline Reply get(const std::string& url, std::vector<std::string> headers = {}) {
  Call c;
  c.url = url;
  c.headers = std::move(headers);
  return request(c);
}

// Opens a connection (from the loopback address `from` when given), sends a GET for `path`
// and reads until the response head has arrived. Returns the socket (to be closed by the
// caller) or -1.
int open_stream(int port, const std::string& path, std::string* head = nullptr, const std::string& from = "");

}  // namespace test_client
