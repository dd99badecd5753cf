// A loopback server for probe tests: accepts connections, keeps every request's bytes and
// answers each with the same canned text, then closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One thread serves one connection at a time. The socket is already listening when the constructor
// returns, so a client can connect at once and waits in the backlog until the loop accepts it.
class CannedServer {
 public:
  CannedServer(std::string answer, const char* address = "127.0.0.1", uint16_t port = 0) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port and getsockname reads it back. If any step fails,
    // port() stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~CannedServer() {
    // The loop uses fd_, so the thread must end before the socket is closed. An idle loop notices
    // the stop within about 20 ms; a silent client can hold it for a second.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // Reads up to the blank line that ends the headers. Body bytes are kept only if they arrive
      // in the same reads.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the answer goes out, so a client that has its answer will find its request
        // in requests().
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// A body of {} gives Content-Length: 2; the length counts bytes, not characters.
inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
