// The only file that includes the HTTP library.
#include "api/http/server.hpp"

#include "api/http/router.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <stop_token>
#include <thread>

namespace api {

namespace {

// A task queue that starts a thread whenever every thread is busy (up to a bound) and lets
// threads that stayed idle for a while end. A long-lived connection (an event stream)
// therefore never keeps a short request waiting.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads, std::atomic<size_t>& live) : max_(max_threads), live_(live) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard g(mu_);
    reap_locked();
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && workers_.size() < max_) {
      auto id = next_id_++;
      workers_.emplace(id, std::thread([this, id] { run(id); }));
      ++live_;
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard g(mu_);
      shutting_ = true;
      cv_.notify_all();
    }
    while (true) {
      {
        std::lock_guard g(mu_);
        if (workers_.empty()) break;
        all.swap(workers_);
        finished_.clear();
      }
      for (auto& [id, t] : all) t.join();
      all.clear();
    }
  }

 private:
  void run(uint64_t id) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || shutting_; });
      --idle_;
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (shutting_ || !woke) break;
    }
    finished_.push_back(id);
    --live_;
  }

  void reap_locked() {
    for (uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it != workers_.end()) {
        it->second.join();  // the thread has left run(); joining is immediate
        workers_.erase(it);
      }
    }
    finished_.clear();
  }

  size_t max_;
  std::atomic<size_t>& live_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
  size_t idle_ = 0;
  bool shutting_ = false;
};

class SinkAdapter final : public StreamSink {
 public:
  SinkAdapter(httplib::DataSink& sink, std::stop_token stop) : sink_(sink), stop_(std::move(stop)) {}
  bool write(std::string_view data) override {
    if (data.empty()) return true;  // an empty chunk would end the stream
    return sink_.write(data.data(), data.size());
  }
  std::stop_token stop_token() const override { return stop_; }

 private:
  httplib::DataSink& sink_;
  std::stop_token stop_;
};

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The query of the request target only (the library would also mix in the fields of a
// form-encoded body).
std::multimap<std::string, std::string> parse_query(std::string_view target) {
  std::multimap<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return decode_segment(plus);
  };
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

Response too_large(size_t limit) {
  Response r = Response::error(413, "request body is larger than the limit of " + std::to_string(limit) + " bytes");
  r.set_header("connection", "close");
  return r;
}

}  // namespace

struct HttpServer::Impl {
  ServerOptions opts;
  HostPolicy policy;
  httplib::Server svr;
  std::stop_source stop;
  std::atomic<size_t> live_threads{0};
  int listen_fd = -1;
  uint16_t port = 0;
  // serve() and stop() may race: stop() must not run before the library's loop is up.
  std::mutex run_mu;
  bool serve_started = false;
  std::atomic<bool> serve_finished{false};

  Impl(ServerOptions o, uint16_t bound_port)
      : opts(std::move(o)), policy(opts.host, bound_port, opts.own_addresses), port(bound_port) {}

  Request convert(const httplib::Request& h) const {
    Request r;
    r.method = h.method;
    r.path = h.path;
    r.target = h.target.empty() ? h.path : h.target;
    r.query = parse_query(r.target);
    for (const auto& [k, v] : h.headers) r.headers.emplace_back(k, v);
    r.remote_addr = h.remote_addr;
    return r;
  }

  size_t limit_for(const Request& r) const {
    return opts.body_limit ? opts.body_limit(r.method, r.target) : SIZE_MAX;
  }

  // The checks made before the body is read: Host, Origin, password, declared length.
  std::optional<Response> precheck(const Request& r) const {
    if (auto host = r.header("host"); host && !policy.host_allowed(*host)) return forbidden_host();
    if (auto origin = r.header("origin"); origin && !policy.origin_allowed(*origin)) return forbidden_origin();
    if (opts.password && !password_ok(*opts.password, r)) return unauthorized();
    if (auto len = r.header("content-length")) {
      size_t limit = limit_for(r);
      errno = 0;
      char* end = nullptr;
      unsigned long long n = std::strtoull(len->c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0' && n > limit) return too_large(limit);
    }
    return std::nullopt;
  }

  void write(Response res, httplib::Response& out, bool keep_length = false) {
    out.status = res.status;
    std::string content_type;
    for (const auto& [k, v] : res.headers) {
      if (same_header_name(k, "content-type")) {
        content_type = v;
      } else if (keep_length || !same_header_name(k, "content-length")) {
        out.headers.emplace(k, v);
      }
    }
    if (res.stream) {
      auto fn = std::move(res.stream);
      auto token = stop.get_token();
      out.set_chunked_content_provider(content_type.empty() ? "text/event-stream" : content_type,
                                       [fn, token](size_t, httplib::DataSink& sink) {
                                         SinkAdapter a(sink, token);
                                         try {
                                           fn(a);
                                         } catch (const std::exception&) {
                                           // A failing stream ends like a finished one.
                                         }
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    if (!res.body.empty() || !content_type.empty()) {
      out.set_content(res.body, content_type.empty() ? "application/octet-stream" : content_type);
    }
  }

  Response call(Request& r) {
    try {
      return opts.handler(r);
    } catch (const std::exception& ex) {
      return Response::error(500, std::string("internal error: ") + ex.what());
    }
  }

  void handle_plain(const httplib::Request& h, httplib::Response& out) {
    Request r = convert(h);
    if (auto early = precheck(r)) return write(std::move(*early), out);
    r.body = h.body;
    if (r.body.size() > limit_for(r)) return write(too_large(limit_for(r)), out);
    for (const auto& [name, f] : h.files) r.form_parts.push_back({f.name, f.filename, f.content_type, f.content});
    write(call(r), out);
  }

  void handle_reader(const httplib::Request& h, httplib::Response& out, const httplib::ContentReader& reader) {
    Request r = convert(h);
    if (auto early = precheck(r)) return write(std::move(*early), out);
    // Without a length or chunked framing an HTTP/1.1 request has no body; reading "until
    // the peer closes" would hold a bodyless POST until the read timeout.
    auto te = r.header("transfer-encoding");
    bool chunked = te && te->find("chunked") != std::string::npos;
    if (!r.header("content-length") && !chunked) return write(call(r), out);
    size_t limit = limit_for(r);
    size_t total = 0;
    bool over = false;
    auto count = [&](size_t n) {
      total += n;
      if (total > limit) over = true;
      return !over;
    };
    if (h.is_multipart_form_data()) {
      bool parsed = reader(
          [&](const httplib::MultipartFormData& f) {
            r.form_parts.push_back({f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* d, size_t n) {
            if (!count(n)) return false;
            if (!r.form_parts.empty()) r.form_parts.back().content.append(d, n);
            return true;
          });
      if (!parsed && !over) r.form_error = "Error parsing `multipart/form-data` request";
    } else {
      reader([&](const char* d, size_t n) {
        if (!count(n)) return false;
        r.body.append(d, n);
        return true;
      });
    }
    if (over) return write(too_large(limit), out);
    write(call(r), out);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

core::Result<std::unique_ptr<HttpServer>> HttpServer::bind(ServerOptions options) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::string host = strip_brackets(options.host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return core::fail("could not resolve to any address");
  }
  ::freeaddrinfo(res);

  auto impl = std::make_unique<Impl>(std::move(options), 0);
  Impl* p = impl.get();
  auto& svr = impl->svr;
  size_t max_threads = p->opts.max_threads;
  svr.new_task_queue = [p, max_threads] { return new GrowingPool(max_threads, p->live_threads); };
  svr.set_socket_options([p](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    p->listen_fd = fd;
  });
  svr.set_keep_alive_max_count(100);
  svr.set_payload_max_length(SIZE_MAX);  // limits are ours, per route

  auto plain = [p](const httplib::Request& h, httplib::Response& out) { p->handle_plain(h, out); };
  auto with_reader = [p](const httplib::Request& h, httplib::Response& out, const httplib::ContentReader& rd) {
    p->handle_reader(h, out, rd);
  };
  const std::string any = ".*";
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, httplib::Server::Handler(plain));
  svr.Post(any, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Put(any, httplib::Server::Handler(plain));
  svr.Put(any, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Patch(any, httplib::Server::Handler(plain));
  svr.Patch(any, httplib::Server::HandlerWithContentReader(with_reader));
  svr.Delete(any, httplib::Server::Handler(plain));
  svr.Delete(any, httplib::Server::HandlerWithContentReader(with_reader));
  // A client that announces its body (Expect: 100-continue) hears a refusal before sending it.
  svr.set_expect_100_continue_handler([p](const httplib::Request& h, httplib::Response& out) {
    Request r = p->convert(h);
    if (auto early = p->precheck(r)) {
      int status = early->status;
      // This early answer bypasses the library's own framing: give its length here.
      early->set_header("content-length", std::to_string(early->body.size()));
      early->set_header("connection", "close");
      p->write(std::move(*early), out, true);
      return status;
    }
    return 100;
  });

  errno = 0;
  int port = 0;
  if (p->opts.port == 0) {
    port = svr.bind_to_any_port(host);
  } else {
    port = svr.bind_to_port(host, p->opts.port) ? p->opts.port : -1;
  }
  if (port <= 0) {
    int err = errno;
    return core::fail(err != 0 ? std::string(std::strerror(err)) : "could not bind the address");
  }
  // The library listens with a tiny backlog; a burst of connections (a page opening many
  // streams) would otherwise wait for SYN retries.
  if (p->listen_fd >= 0) ::listen(p->listen_fd, 1024);
  p->port = static_cast<uint16_t>(port);
  p->policy = HostPolicy(p->opts.host, p->port, p->opts.own_addresses);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

core::Status HttpServer::serve() {
  {
    std::lock_guard g(impl_->run_mu);
    if (impl_->stop.stop_requested()) return {};
    impl_->serve_started = true;
  }
  bool ok = impl_->svr.listen_after_bind();
  impl_->serve_finished = true;
  if (!ok && !impl_->stop.stop_requested()) {
    int err = errno;
    return core::fail(err != 0 ? std::string(std::strerror(err)) : "the listener failed");
  }
  return {};
}

void HttpServer::stop() {
  if (!impl_) return;
  bool started;
  {
    std::lock_guard g(impl_->run_mu);
    impl_->stop.request_stop();
    started = impl_->serve_started;
  }
  if (started) {
    // The loop flags itself running a moment after serve() began; the library's stop only
    // acts on a running loop.
    while (!impl_->svr.is_running() && !impl_->serve_finished) std::this_thread::yield();
  }
  impl_->svr.stop();
}

size_t HttpServer::thread_count() const { return impl_->live_threads.load(); }

}  // namespace api
