// The HTTP/1.1 server of the local API.
//
// One event loop (epoll) owns every connection while it waits for a request: it reads the
// request head and body as they trickle in, refuses what the checks refuse before the body
// is read, and hands only whole requests to a pool of worker threads. A client that sends
// slowly, or never finishes, therefore costs a few kilobytes of buffer and no thread;
// a head that is not complete within a few seconds closes the connection, and one peer
// address holds a bounded number of unfinished connections. A worker runs the handler,
// writes the answer in one write where it fits (TCP_NODELAY, so nothing waits for delayed
// acknowledgements), streams chunked bodies frame by frame, and gives a kept-alive
// connection back to the loop.
#include "api/http/server.hpp"

#include "api/http/router.hpp"
#include "api/http/routes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "api/http/server_pool.hpp"
#include "api/http/wire.hpp"

namespace api {

namespace {

using Clock = std::chrono::steady_clock;

// A write that cannot proceed for this long means the client stopped reading.
constexpr int kWriteWaitMs = 5000;

// Marks the epoll entries of running streams, whose data carries an id instead of a descriptor.
constexpr uint64_t kStreamTag = uint64_t{1} << 63;

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Response too_large(size_t limit) {
  return Response::error(413, "request body is larger than the limit of " + std::to_string(limit) + " bytes");
}

// Lets the process hold as many sockets as the system allows: thousands of clients may be
// connected at once.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

// The open streamed answers: by id, and how many each peer address holds.
class StreamConn;
struct OpenStreams {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<StreamConn>> by_id;
  std::unordered_map<std::string, size_t> per_peer;
  uint64_t next_id = 0;
  int epoll_fd = -1;

  void forget(uint64_t id, const std::string& peer) {
    std::lock_guard g(mu);
    if (by_id.erase(id) == 0) return;
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
  std::shared_ptr<StreamConn> find(uint64_t id) {
    std::lock_guard g(mu);
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
};

// A streamed answer's connection once its head is sent. The stream's owner writes from its
// own thread; bytes the socket cannot take wait here, and the event loop sends them when the
// socket has room and notices the client's hang-up. No thread waits on a stream.
class StreamConn final : public StreamWriter {
 public:
  StreamConn(std::shared_ptr<OpenStreams> all, uint64_t id, int fd, std::string peer)
      : all_(std::move(all)), id_(id), fd_(fd), peer_(std::move(peer)) {}
  ~StreamConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool write(std::string_view data) override {
    if (data.empty()) return !closed();  // an empty chunk would end the stream
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    bool ended;
    {
      std::lock_guard g(mu_);
      if (state_ != State::Open) return false;
      if (sent_ == out_.size()) progress_ = Clock::now();  // the stall clock starts with a backlog
      out_.append(size, static_cast<size_t>(n)).append(data).append("\r\n");
      flush_locked();
      ended = state_ == State::Closed;
    }
    if (ended) forget();
    return !ended;
  }
  size_t pending() const override {
    std::lock_guard g(mu_);
    return out_.size() - sent_;
  }
  bool closed() const override {
    std::lock_guard g(mu_);
    return state_ != State::Open;
  }
  void finish() override {
    bool ended;
    {
      std::lock_guard g(mu_);
      if (state_ != State::Open) return;
      if (sent_ == out_.size()) progress_ = Clock::now();
      out_.append("0\r\n\r\n");
      state_ = State::Finishing;
      flush_locked();
      ended = state_ == State::Closed;
    }
    if (ended) forget();
  }
  void on_change(std::function<void()> wake) override {
    std::lock_guard g(mu_);
    wake_ = std::move(wake);
  }

  int fd() const { return fd_; }
  // Starts watching for the hang-up (and room to write while bytes wait).
  void watch() {
    std::lock_guard g(mu_);
    if (state_ == State::Closed) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;  // no EPOLLIN: what the client still sends stays unread
    ev.data.u64 = id_;
    ::epoll_ctl(all_->epoll_fd, EPOLL_CTL_ADD, fd_, &ev);
  }
  // The loop's event for this stream.
  void on_event(uint32_t events) {
    bool ended, drained;
    std::function<void()> wake;
    {
      std::lock_guard g(mu_);
      if (state_ == State::Closed) return;
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) close_locked();
      else if (events & EPOLLOUT) flush_locked();
      ended = state_ == State::Closed;
      drained = sent_ == out_.size();
      if (ended || drained) wake = wake_;
    }
    if (ended) forget();
    if (wake) wake();
  }
  // Closes a stream whose client has taken nothing for `limit`; true when it did.
  bool close_if_stalled(Clock::time_point now, std::chrono::milliseconds limit) {
    std::function<void()> wake;
    {
      std::lock_guard g(mu_);
      if (state_ == State::Closed || sent_ == out_.size() || now - progress_ < limit) return false;
      close_locked();
      wake = wake_;
    }
    forget();
    if (wake) wake();
    return true;
  }
  // Ends the stream at once (the server stops).
  void shut_down() {
    std::function<void()> wake;
    {
      std::lock_guard g(mu_);
      if (state_ == State::Closed) return;
      close_locked();
      wake = wake_;
    }
    forget();
    if (wake) wake();
  }

 private:
  enum class State { Open, Finishing, Closed };

  void forget() { all_->forget(id_, peer_); }

  void flush_locked() {
    while (sent_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
        progress_ = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Keep what waits small: drop what is already sent once it is a good part of it.
        if (sent_ > 64 * 1024) {
          out_.erase(0, sent_);
          sent_ = 0;
        }
        want_room(true);
        return;
      }
      close_locked();
      return;
    }
    out_.clear();
    sent_ = 0;
    want_room(false);
    if (state_ == State::Finishing) close_locked();
  }
  void want_room(bool on) {
    if (on == room_watched_ || fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.u64 = id_;
    ::epoll_ctl(all_->epoll_fd, EPOLL_CTL_MOD, fd_, &ev);
    room_watched_ = on;
  }
  void close_locked() {
    state_ = State::Closed;
    if (fd_ >= 0) {
      ::epoll_ctl(all_->epoll_fd, EPOLL_CTL_DEL, fd_, nullptr);
      ::close(fd_);
      fd_ = -1;
    }
    out_.clear();
    out_.shrink_to_fit();
    sent_ = 0;
  }

  std::shared_ptr<OpenStreams> all_;
  const uint64_t id_;
  mutable std::mutex mu_;
  int fd_;
  const std::string peer_;
  State state_ = State::Open;
  std::string out_;  // chunks not yet sent, from `sent_` on
  size_t sent_ = 0;
  bool room_watched_ = false;
  Clock::time_point progress_ = Clock::now();
  std::function<void()> wake_;
};

// One client connection. While it waits for a request the event loop owns it; while a
// worker answers, the worker does.
struct Conn {
  int fd = -1;
  std::string peer;
  std::string in;  // bytes received and not yet used
  wire::RequestReader reader;
  Clock::time_point deadline;
  bool unfinished = true;  // counted against its peer until a whole request arrived
  bool draining = false;   // answered and half-closed; what the client still sends is dropped
  std::list<Conn*>::iterator peer_pos;

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

struct HttpServer::Impl {
  ServerOptions opts;
  HostPolicy policy;
  std::stop_source stop;
  std::atomic<size_t> live_threads{0};
  WorkerPool pool;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;

  // Connections the loop owns, and per peer the unfinished ones, oldest first.
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::map<std::string, std::list<Conn*>> unfinished_by_peer;
  // Kept-alive connections the workers give back.
  std::mutex back_mu;
  std::vector<std::unique_ptr<Conn>> given_back;
  std::shared_ptr<OpenStreams> streams = std::make_shared<OpenStreams>();
  std::atomic<bool> serving{false};

  Impl(ServerOptions o) : opts(std::move(o)), policy(opts.host, 0, opts.own_addresses), pool(opts.max_threads, live_threads) {}

  ~Impl() {
    conns.clear();
    given_back.clear();
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  size_t limit_for(const Request& r) const { return opts.body_limit ? opts.body_limit(r.method, r.target) : SIZE_MAX; }

  // The checks made before the body is read: Host, Origin, password, declared length.
  std::optional<Response> precheck(const Request& r) const {
    if (auto host = r.header("host"); host && !policy.host_allowed(*host)) return forbidden_host();
    if (auto origin = r.header("origin"); origin && !policy.origin_allowed(*origin)) return forbidden_origin();
    if (opts.password) {
      // A browser's preflight carries no credentials: it gets the CORS answer and nothing
      // else, never a handler or an interface file.
      if (r.method == "OPTIONS" && !credentials_ok(*opts.password, r)) return cors_preflight(r.header("origin"));
      if (!password_ok(*opts.password, r)) return unauthorized();
    }
    if (auto len = r.header("content-length")) {
      size_t limit = limit_for(r);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec == std::errc() && end == len->data() + len->size() && n > limit) return too_large(limit);
    }
    return std::nullopt;
  }

  Response call(Request& r) {
    try {
      return opts.handler(r);
    } catch (const std::exception& ex) {
      return Response::error(500, std::string("internal error: ") + ex.what());
    }
  }

  // ---- the event loop -------------------------------------------------------------

  void watch(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void count_unfinished(Conn& c) {
    auto& list = unfinished_by_peer[c.peer];
    c.peer_pos = list.insert(list.end(), &c);
    c.unfinished = true;
    if (list.size() > opts.unfinished_per_peer) drop(list.front()->fd);
  }

  void uncount(Conn& c) {
    if (!c.unfinished) return;
    c.unfinished = false;
    auto it = unfinished_by_peer.find(c.peer);
    if (it == unfinished_by_peer.end()) return;
    it->second.erase(c.peer_pos);
    if (it->second.empty()) unfinished_by_peer.erase(it);
  }

  // Closes a connection the loop owns.
  void drop(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    uncount(*it->second);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    conns.erase(it);
  }

  // Sends a short answer from the loop and closes the connection. The close lingers: a
  // client still sending its body would otherwise get a reset that can destroy the answer
  // before it reads it, so the rest of its input is read and dropped for a moment first.
  void answer_and_drop(Conn& c, Response res) {
    std::string out = wire::serialize_head(res, res.body.size(), /*close=*/true, /*chunked=*/false) + res.body;
    if (!wire::send_all(c.fd, out, 200)) return drop(c.fd);
    uncount(c);
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.in.clear();
    c.deadline = Clock::now() + std::chrono::seconds(2);
  }

  void accept_all() {
    while (true) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if ((errno == EMFILE || errno == ENFILE) && shed_oldest_unfinished()) continue;
        return;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->peer = wire::peer_address(addr);
      c->deadline = Clock::now() + opts.head_time;
      Conn& ref = *c;
      conns.emplace(fd, std::move(c));
      watch(ref);
      count_unfinished(ref);
    }
  }

  // Out of descriptors: the peer with the most unfinished connections loses its oldest.
  bool shed_oldest_unfinished() {
    std::list<Conn*>* worst = nullptr;
    for (auto& [peer, list] : unfinished_by_peer) {
      if (!worst || list.size() > worst->size()) worst = &list;
    }
    if (!worst || worst->empty()) return false;
    drop(worst->front()->fd);
    return true;
  }

  void on_readable(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    char buf[16384];
    bool closed = false;
    if (c.draining) {
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop(fd);
        return;
      }
    }
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        if (c.reader.in_body()) c.deadline = Clock::now() + opts.body_pause;
        if (c.in.size() > wire::kMaxHead && !c.reader.in_body()) break;
        continue;
      }
      if (n == 0) closed = true;
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      break;
    }
    advance(c);
    // A peer that closed its side before its request was whole: nothing is carried out.
    if (closed && conns.count(fd)) drop(fd);
  }

  // Moves a connection's request on with the bytes it has; whole requests go to a worker.
  void advance(Conn& c) {
    while (true) {
      auto step = c.reader.feed(c.in, [this](Request& r) { return precheck_and_limit(r); });
      switch (step.kind) {
        case wire::ReadStep::Kind::NeedMore:
          if (step.send_continue) wire::send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", 200);
          if (c.reader.in_body() && step.body_started) c.deadline = Clock::now() + opts.body_pause;
          return;
        case wire::ReadStep::Kind::Refuse:
          answer_and_drop(c, std::move(step.refusal));
          return;
        case wire::ReadStep::Kind::Complete: {
          int fd = c.fd;
          auto owned = std::move(conns[fd]);
          conns.erase(fd);
          uncount(*owned);
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
          Request req = std::move(step.request);
          req.remote_addr = owned->peer;
          bool keep = step.keep_alive;
          auto* raw = owned.release();
          pool.enqueue([this, raw, req = std::move(req), keep]() mutable {
            work(std::unique_ptr<Conn>(raw), std::move(req), keep);
          });
          return;
        }
      }
    }
  }

  // Before the body: the checks, and the body limit of the route for the body reader.
  wire::HeadVerdict precheck_and_limit(Request& r) {
    wire::HeadVerdict v;
    if (auto early = precheck(r)) {
      v.refusal = std::move(*early);
      return v;
    }
    v.body_limit = limit_for(r);
    return v;
  }

  void take_back() {
    std::vector<std::unique_ptr<Conn>> back;
    {
      std::lock_guard g(back_mu);
      back.swap(given_back);
    }
    for (auto& c : back) {
      int fd = c->fd;
      c->deadline = Clock::now() + opts.head_time;
      Conn& ref = *c;
      conns.emplace(fd, std::move(c));
      watch(ref);
      count_unfinished(ref);
      // A request the client already sent behind the previous one.
      if (!ref.in.empty()) advance(ref);
    }
  }

  void sweep(Clock::time_point now) {
    std::vector<int> late;
    for (auto& [fd, c] : conns) {
      if (c->deadline <= now) late.push_back(fd);
    }
    for (int fd : late) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.draining) {
        drop(fd);
      } else if (c.reader.in_body()) {
        // The body stopped short of its declared end: refused, never handed to a handler.
        answer_and_drop(c, Response::error(400, "the request body ended before its declared length"));
      } else {
        drop(fd);
      }
    }
  }

  void loop() {
    epoll_event events[256];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(250);
    while (!stop.stop_requested()) {
      int n = ::epoll_wait(epoll_fd, events, 256, 250);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 & kStreamTag) {
          if (auto sc = streams->find(events[i].data.u64)) sc->on_event(events[i].events);
          continue;
        }
        int fd = events[i].data.fd;
        if (fd == listen_fd) {
          accept_all();
        } else if (fd == wake_fd) {
          uint64_t v;
          while (::read(wake_fd, &v, sizeof v) > 0) {
          }
          take_back();
        } else {
          on_readable(fd);
        }
      }
      auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
        sweep_streams(now);
        pool.reap();
        next_sweep = now + std::chrono::milliseconds(250);
      }
    }
    conns.clear();
    unfinished_by_peer.clear();
  }

  // ---- open streams ----------------------------------------------------------------

  // A client that takes nothing of a stream for this long has stopped reading.
  void sweep_streams(Clock::time_point now) {
    std::vector<std::shared_ptr<StreamConn>> all;
    {
      std::lock_guard g(streams->mu);
      all.reserve(streams->by_id.size());
      for (auto& [id, sc] : streams->by_id) all.push_back(sc);
    }
    for (auto& sc : all) sc->close_if_stalled(now, std::chrono::milliseconds(kWriteWaitMs));
  }

  // A new stream of `peer`, or nullptr when the peer already holds as many as it may.
  std::shared_ptr<StreamConn> admit_stream(const std::string& peer, int fd) {
    std::lock_guard g(streams->mu);
    auto it = streams->per_peer.find(peer);
    if (it != streams->per_peer.end() && it->second >= opts.streams_per_peer) return nullptr;
    uint64_t id = kStreamTag | streams->next_id++;
    auto sc = std::make_shared<StreamConn>(streams, id, fd, peer);
    streams->by_id.emplace(id, sc);
    ++streams->per_peer[peer];
    return sc;
  }

  // Ends every open stream (the server stops).
  void close_streams() {
    std::unordered_map<uint64_t, std::shared_ptr<StreamConn>> all;
    {
      std::lock_guard g(streams->mu);
      all = streams->by_id;
    }
    for (auto& [id, sc] : all) sc->shut_down();
  }

  // ---- the workers ----------------------------------------------------------------

  void work(std::unique_ptr<Conn> c, Request req, bool keep_alive) {
    Response res = call(req);
    bool head_only = req.method == "HEAD";
    if (res.stream) {
      auto open = std::move(res.stream);
      auto sc = stop.stop_requested() ? nullptr : admit_stream(c->peer, c->fd);
      if (!sc) {
        Response refused = stop.stop_requested()
                               ? Response::error(503, "the server is stopping")
                               : Response::error(429, "too many open event streams from this address (at most " +
                                                          std::to_string(opts.streams_per_peer) + ")");
        wire::send_all(c->fd, wire::serialize_head(refused, refused.body.size(), true, false) + refused.body,
                       kWriteWaitMs);
        return;
      }
      c->fd = -1;  // the stream owns the connection now
      if (!res.header("content-type")) res.set_header("content-type", "text/event-stream");
      if (!wire::send_all(sc->fd(), wire::serialize_head(res, 0, /*close=*/true, /*chunked=*/true), kWriteWaitMs)) {
        sc->shut_down();
        return;
      }
      sc->watch();
      try {
        open(sc);
      } catch (const std::exception&) {
        sc->finish();  // a stream that cannot start ends like a finished one
      }
      return;  // a stream's connection closes with it
    }
    if (res.header("connection").value_or("") == "close") keep_alive = false;
    std::string head = wire::serialize_head(res, res.body.size(), !keep_alive, false);
    std::string_view body = head_only ? std::string_view() : std::string_view(res.body);
    if (!wire::send_all(c->fd, head, body, kWriteWaitMs) || !keep_alive || stop.stop_requested()) return;
    c->reader = wire::RequestReader();
    {
      std::lock_guard g(back_mu);
      given_back.push_back(std::move(c));
    }
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  if (!impl_) return;
  impl_->close_streams();
  impl_->pool.shutdown();
  impl_->close_streams();
}

core::Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  std::string host = strip_brackets(options.host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(options.port);
  if (::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res) != 0 || res == nullptr) {
    return core::fail("could not resolve to any address");
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (a->ai_family == AF_INET6) {
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return core::fail(err != 0 ? std::string(std::strerror(err)) : "could not bind the address");

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->listen_fd = fd;
  impl->port = port;
  impl->policy = HostPolicy(impl->opts.host, port, impl->opts.own_addresses);
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->streams->epoll_fd = impl->epoll_fd;
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->epoll_fd < 0 || impl->wake_fd < 0) return core::fail(std::strerror(errno));
  for (int watched : {impl->listen_fd, impl->wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched;
    ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, watched, &ev);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

core::Status HttpServer::serve() {
  if (impl_->stop.stop_requested()) return {};
  impl_->serving = true;
  impl_->loop();
  // Open streams end; the workers finish what they answer (a stream they start now is refused).
  impl_->close_streams();
  impl_->pool.shutdown();
  impl_->close_streams();
  std::lock_guard g(impl_->back_mu);
  impl_->given_back.clear();
  return {};
}

void HttpServer::stop() {
  if (!impl_) return;
  impl_->stop.request_stop();
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

size_t HttpServer::thread_count() const { return impl_->live_threads.load(); }

}  // namespace api
