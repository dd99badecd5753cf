/*
 * Talks to a server under test in two ways. `request` runs one blocking libcurl transfer, whose
 * callbacks fill a `Reply` with headers and body while it runs; status, time and error are added
 * at the end. `open_stream` uses a bare socket instead and hands it over once the response head is
 * in, so that the caller can keep the stream open.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace test_client {

namespace {

// May be called several times for one body. Returning any other count than the bytes given would
// make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called for each header line. "X-Id: 7\r\n" is stored as "x-id" and "7"; the blank line at the
// end has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(user)->headers.emplace_back(name, value);
  }
  return size * n;
}

// Made once as a static in `request`, so libcurl's global set-up runs before the first handle
// exists.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// `name` must be in lower case, as the stored names are. The first of repeated headers wins; a
// missing one gives an empty string, which `has_header` tells apart from an empty value.
std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

bool Reply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

// Only a transport failure sets `error`; a status such as 404 is a normal reply.
Reply request(const Call& call) {
  static CurlInit init;
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("TEST_CURL_VERBOSE")) curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  // Without this libcurl would wait for the body that a HEAD reply announces but does not carry.
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  for (const auto& hd : call.headers) list = curl_slist_append(list, hd.c_str());
  if (call.send_body) {
    // libcurl keeps the pointer and does not copy the body; `call` outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    // "Expect:" without a value stops libcurl from adding the header by itself for larger bodies.
    list = curl_slist_append(list, call.expect_continue ? "Expect: 100-continue" : "Expect:");
    if (call.expect_continue) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// Every failure closes the socket and returns -1.
int open_stream(int port, const std::string& path, std::string* head, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Limits each single read to 5 s, not the whole wait, and stays in force on the returned socket.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    // The port stays 0, so the system picks one; only the address the server sees as its peer is
    // fixed.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[1024];
  // Searches all the text so far, so an end mark split over two reads is still found.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  // May also hold the first bytes of the body if they came in the same read; the socket will not
  // deliver those again.
  if (head) *head = got;
  return fd;
}

}  // namespace test_client
