// A loopback HTTP server for the browser engine tests: fixed pages by path (a page whose text
// starts with "Location: .." redirects there), a page that never finishes loading, and a
// record of the Cookie header of every request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PageServer {
 public:
  // Pages by path; a page whose text starts with "Set-Cookie: ..\n" sends that header.
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 32) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~PageServer() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  // The Cookie header of the last request for `path` ("" without one).
  std::string cookie_sent_to(const std::string& path) {
    std::lock_guard g(mu_);
    auto it = cookies_.find(path);
    return it == cookies_.end() ? "<no request>" : it->second;
  }

 private:
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    {
      std::lock_guard g(mu_);
      size_t at = req.find("\r\nCookie: ");
      cookies_[path] = (at == std::string::npos ? "" : req.substr(at + 10, req.find("\r\n", at + 2) - at - 10));
    }
    if (path == "/hang") {
      // Headers and the start of the body, then nothing: the document stays "loading".
      std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n<html><head><title>Hang</title></head><body><p>partial page</p>") +
                         std::string(4096, ' ');
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      held_.push_back(c);
      return;
    }
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "not found" : it->second;
    std::string extra;
    if (body.rfind("Set-Cookie: ", 0) == 0) {
      size_t nl = body.find('\n');
      extra = body.substr(0, nl) + "\r\n";
      body = body.substr(nl + 1);
    }
    if (body.rfind("Location: ", 0) == 0) {  // a redirect
      std::string resp = "HTTP/1.1 302 Found\r\n" + body.substr(0, body.find('\n')) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    std::string resp = std::string("HTTP/1.1 ") + (it == pages_.end() ? "404 Not Found" : "200 OK") +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> cookies_;
  std::vector<int> held_;
  std::jthread thread_;
};
