/*
 * Answers HTTP requests on a loopback socket, one request per connection, with faults the test can
 * switch on. The accept loop runs in its own thread and hands each connection to a worker, which
 * parses the request, records it and picks the answer under the mutex, then writes to the socket
 * without holding it. The setters take the same mutex, so a change applies to requests whose
 * answer has not been picked yet. Destruction stops the loop first and then waits for the workers.
 */
#include "range_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

namespace testing_support {

struct RangeServer::Impl {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread loop;
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  std::string content;
  uint64_t drop_bytes = 0;
  int drop_times = 0;
  int status = 0;
  bool ignore_range = false;
  std::optional<uint64_t> range_start;
  bool no_length = false;
  std::string redirect, redirect_target;
  std::vector<RangeRequest> seen;

  static bool send_all(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A client that stays silent for five seconds is given up, so the destructor's join does not
      // wait on it forever.
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    RangeRequest req;
    size_t head_end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, head_end);
    // The last recv may have read past the blank line; those bytes are the start of the body.
    std::string rest = buf.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // In "GET /file HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
    // position 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request without headers has no line break in its head; starting at the end then skips the
    // header loop.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Lower-casing lets the lookups below find "Range" and "RANGE" alike. The unsigned char
        // parameter matters because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      size_t want = std::stoul(it->second);
      while (rest.size() < want) {
        pollfd p{c, POLLIN, 0};
        // A timeout or hang-up here still records the request, with the shorter body that arrived.
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        rest.append(tmp, static_cast<size_t>(n));
      }
      req.body = rest.substr(0, want);
    }

    std::string body_all;
    int st = 200;
    uint64_t start = 0;
    bool ranged = false, close_early = false, no_len;
    uint64_t limit = 0;
    std::string location;
    {
      std::lock_guard g(mu);
      seen.push_back(req);
      no_len = no_length;
      // A redirect takes precedence over a fixed status, and that over the resource. The redirect
      // target itself falls through, so a client following the redirect gets an answer.
      if (!redirect.empty() && req.target != redirect_target) {
        location = redirect;
      } else if (status != 0) {
        st = status;
      } else {
        body_all = content;
        st = 200;
        auto r = req.headers.find("range");
        if (r != req.headers.end() && !ignore_range) {
          // For "bytes=500-" the number parsed is 500, as stoull stops at the dash; an end
          // position is ignored.
          uint64_t asked = std::stoull(r->second.substr(r->second.find('=') + 1));
          start = range_start.value_or(asked);
          // With 1000 bytes of content, start 999 gives a 206 with one byte and start 1000 a 416.
          if (start >= content.size()) {
            st = 416;
            body_all.clear();
          } else {
            st = 206;
            ranged = true;
          }
        }
      }
      // Redirects do not use up a drop, but other answers do, including those to HEAD and those
      // with an empty body.
      if (drop_times > 0 && location.empty()) {
        --drop_times;
        close_early = true;
        limit = drop_bytes;
      }
    }
    if (!location.empty()) {
      send_all(c, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string body = ranged ? body_all.substr(start) : (st == 200 ? body_all : std::string());
    std::string out = "HTTP/1.1 " + std::to_string(st) + (st == 206 ? " Partial Content" : st == 200 ? " OK" : " X") + "\r\n";
    // Resuming 1000 bytes at 400 gives "bytes 400-999/1000"; the end position is inclusive.
    if (ranged)
      out += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" +
             std::to_string(content.size()) + "\r\n";
    // Taken before the body is cut below, so a dropped answer still promises the full length and
    // the client can tell that bytes are missing. Without this header a cut body looks complete.
    if (!no_len) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(c, out)) return;
    if (req.method == "HEAD") return;
    if (close_early && limit < body.size()) body.resize(limit);
    // Large bodies go out in slices so a slow reader does not hold the whole copy twice.
    for (size_t off = 0; off < body.size() && !stop; off += 1 << 20)
      if (!send_all(c, body.substr(off, 1 << 20))) return;
  }

  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The short timeout lets the loop notice stop within about 20 ms.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard g(mu);
      workers.emplace_back([this, c] {
        // serve returns from many places without closing c; this worker owns the socket and closes
        // it afterwards.
        serve(c);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
  }
};

RangeServer::RangeServer(std::string content) : impl_(std::make_unique<Impl>()) {
  impl_->content = std::move(content);
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  // The port stays 0 if one of these calls fails. Listening starts before the thread does, so a
  // client may connect as soon as the constructor returns and waits in the backlog.
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(impl_->fd, 64) == 0 &&
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    impl_->port = ntohs(a.sin_port);
  impl_->loop = std::thread([i = impl_.get()] { i->run(); });
}

RangeServer::~RangeServer() {
  impl_->stop = true;
  // Joined first, so that no worker is added after the swap below.
  impl_->loop.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(impl_->mu);
    // Moved out so the joins run without the mutex, which serve needs to finish; joining under it
    // could deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->fd);
}

std::string RangeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}
uint16_t RangeServer::port() const { return impl_->port; }

void RangeServer::set_content(std::string content) {
  std::lock_guard g(impl_->mu);
  impl_->content = std::move(content);
}
void RangeServer::drop_after(uint64_t bytes, int times) {
  std::lock_guard g(impl_->mu);
  impl_->drop_bytes = bytes;
  // Replaces the drops still pending from an earlier call rather than adding to them.
  impl_->drop_times = times;
}
void RangeServer::set_status(int status) {
  std::lock_guard g(impl_->mu);
  impl_->status = status;
}
void RangeServer::set_ignore_range(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->ignore_range = on;
}
void RangeServer::set_range_start(std::optional<uint64_t> start) {
  std::lock_guard g(impl_->mu);
  impl_->range_start = start;
}
void RangeServer::set_no_length(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->no_length = on;
}
void RangeServer::set_redirect(std::string location, std::string target) {
  std::lock_guard g(impl_->mu);
  impl_->redirect = std::move(location);
  impl_->redirect_target = std::move(target);
}

std::vector<RangeRequest> RangeServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

}  // namespace testing_support
