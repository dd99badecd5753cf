/*
 * Keeps a client WebSocket connection on Boost.Beast, with an I/O thread for each connection.
 * open() parses the address, starts that thread and blocks while resolve, connect, TLS handshake
 * (for wss) and WebSocket handshake follow one another on it. Afterwards reads, writes and closes
 * are posted to the same thread, so the stream, the read buffer and the write queue need no lock,
 * and completion callbacks run there as well. Outgoing messages pass through one queue, because
 * Beast allows a single write at a time. The destructor closes the socket and joins the thread.
 */
#include "net/websocket.hpp"

#include <algorithm>
#include <deque>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

namespace net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

core::Result<Url> parse_url(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return core::fail("invalid character in URL");
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    rest = url.substr(6);
  } else {
    return core::fail("relative URL without a base");
  }
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  Url p;
  p.tls = url.rfind("wss://", 0) == 0;
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!p.target.empty() && p.target[0] != '/') p.target = "/" + p.target;
  if (size_t hash = p.target.find('#'); hash != std::string::npos) p.target.resize(hash);
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
  if (authority.empty()) return core::fail("empty host");
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port's: "[::1]:9000"
  // gives host "::1" and port "9000".
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return core::fail("invalid IPv6 address");
    p.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty() && tail[0] != ':') return core::fail("invalid port number");
    p.port = tail.empty() ? "" : tail.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return core::fail("empty host");
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  for (char c : p.port)
    if (c < '0' || c > '9') return core::fail("invalid port number");
  if (p.port.size() > 5 || std::stoul(p.port) > 65535) return core::fail("invalid port number");
  return p;
}

// A tab is the one control character let through. A line break in a value would otherwise end its
// header line early and begin another.
std::optional<std::string> header_value_error(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
  return std::nullopt;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// State of a connection, used by the I/O thread once that runs. open() fills exactly one of plain
// and tls. ioc is declared first and so destroyed last, after the streams that refer to it; the
// thread must be joined before this object goes.
struct Connection::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, as between two reads; stop_io()
  // gives it up.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // TLS peers are verified against the system's trust store (OpenSSL's default paths, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR) and must present a certificate for the URL's host.
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
  std::thread io;
  // Messages waiting to be written, the first one under way while `writing` (I/O thread only).
  enum class Kind { Text, Binary, Pong, Close };
  struct Pending {
    std::string text;
    std::function<void(bool, const std::string&)> done;
    Kind kind = Kind::Text;
  };
  std::deque<Pending> outq;
  bool writing = false;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
  tcp::socket& socket() {
    return tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
  }
  void close_socket() {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  // The join returns only after the pending operations have ended, so the socket has to be closed
  // or have failed first. Must not run on the I/O thread, which would be waiting for itself.
  void stop_io() {
    work.reset();
    if (io.joinable()) io.join();
  }
  // Starts the front message unless one is under way. The entry stays in the queue until its write
  // completes, because the buffer given to Beast only points at its text; adding to the end of a
  // deque leaves that text in place.
  void write_next() {
    if (writing || outq.empty()) return;
    writing = true;
    auto finished = [this](beast::error_code ec, size_t = 0) {
      Pending done = std::move(outq.front());
      outq.pop_front();
      writing = false;
      if (done.done) done.done(!ec, ec ? ec.message() : std::string());
      write_next();
    };
    with_ws([&](auto& ws) {
      switch (outq.front().kind) {
        case Kind::Pong: ws.async_pong(websocket::ping_data{}, [finished](beast::error_code ec) { finished(ec); }); break;
        case Kind::Close:
          ws.async_close(websocket::close_reason{}, [finished](beast::error_code ec) { finished(ec); });
          break;
        default:
          // The text or binary setting stays on the stream, so it is set anew for each message.
          ws.text(outq.front().kind == Kind::Text);
          ws.async_write(asio::buffer(outq.front().text), finished);
      }
    });
  }
  void enqueue(Pending p) {
    outq.push_back(std::move(p));
    write_next();
  }

};

// The first probe goes out after idle_secs of silence, the next ones interval_secs apart, and the
// kernel drops the connection when that many probes go unanswered: with 30, 10 and 3, after about
// 60 seconds.
static void set_keep_alive(tcp::socket& s, const KeepAlive& k) {
  int fd = s.native_handle();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_secs, sizeof k.idle_secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_secs, sizeof k.interval_secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket is closed on the I/O thread, where the stream is in use. Because that thread is
// joined, a Connection must not be destroyed from one of its own callbacks.
Connection::~Connection() {
  if (!impl_) return;
  Impl* im = impl_.get();
  asio::post(im->ioc, [im] { im->close_socket(); });
  // The read under way ends on the closed socket, which lets run() return.
  im->stop_io();
}

std::pair<std::unique_ptr<Connection>, std::optional<OpenError>> Connection::open(const std::string& ws_url,
                                                                              const OpenOptions& options) {
  auto fail = [](OpenError::Kind k, std::string text) {
    return std::pair<std::unique_ptr<Connection>, std::optional<OpenError>>{nullptr, OpenError{k, std::move(text)}};
  };
  auto url = parse_url(ws_url);
  if (!url) return fail(OpenError::Kind::BadUrl, url.error().message);
  for (const auto& [name, value] : options.headers)
    if (auto bad = header_value_error(value)) return fail(OpenError::Kind::BadHeader, *bad);

  auto impl = std::make_unique<Impl>();
  Impl* im = impl.get();
  // The outcome of the opening, set once by the I/O thread.
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<beast::error_code> ec;
    // Set (on the I/O thread) when the wait gave up, so that a step that completed meanwhile
    // starts no next one on the closed socket.
    bool abandoned = false;
    void set_value(beast::error_code e) {
      {
        std::lock_guard g(mu);
        if (!ec) ec = e;
      }
      cv.notify_all();
    }
  };
  auto done = std::make_shared<Outcome>();
  auto resolver = std::make_shared<tcp::resolver>(im->ioc);
  std::string host = url->host, port = url->port, target = url->target;
  if (url->tls) {
    beast::error_code ec;
    im->tls_ctx.set_default_verify_paths(ec);
    im->tls_ctx.set_verify_mode(asio::ssl::verify_peer);
    // Made after the context is set up, since a new SSL object copies the verify mode from its
    // context.
    im->tls = std::make_unique<TlsWs>(im->ioc, im->tls_ctx);
    SSL* ssl = im->tls->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    beast::error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    // An IP address is checked against the certificate's IP entries, a name against its
    // DNS entries; only names go out as the server name indication.
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
  } else {
    im->plain = std::make_unique<PlainWs>(im->ioc);
  }
  auto headers = options.headers;
  auto on_control = options.on_control;
  im->with_ws([&](auto& ws) {
    ws.read_message_max(options.max_message_bytes);
    if (on_control)
      ws.control_callback([on_control](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) on_control(Control::Ping);
        else if (kind == websocket::frame_type::pong) on_control(Control::Pong);
      });
    // Runs when the handshake request is built, later than this setup, hence the copy of the
    // headers. set() replaces a field of the same name, so of two equal names the last counts.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  });
  auto ws_handshake = [im, done, host, port, target] {
    im->with_ws([&](auto& ws) {
      ws.async_handshake(host + ":" + port, target, [done](beast::error_code ec) { done->set_value(ec); });
    });
  };
  std::optional<KeepAlive> keep_alive = options.keep_alive;
  // Start of the chain. Each step either reports its error, which ends the opening, or starts the
  // next; only the final WebSocket handshake reports success. The captured resolver stays alive
  // until its answer is in.
  resolver->async_resolve(host, port, [im, done, resolver, ws_handshake, keep_alive](
                                          beast::error_code ec, tcp::resolver::results_type res) {
    if (!ec && done->abandoned) ec = asio::error::operation_aborted;
    if (ec) return done->set_value(ec);
    im->with_ws([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          res, [im, done, ws_handshake, keep_alive](beast::error_code ec, const tcp::endpoint&) {
            if (!ec && done->abandoned) ec = asio::error::operation_aborted;
            if (ec) return done->set_value(ec);
            im->socket().set_option(tcp::no_delay(true), ec);
            if (keep_alive) set_keep_alive(im->socket(), *keep_alive);
            if (!im->tls) return ws_handshake();
            im->tls->next_layer().async_handshake(
                asio::ssl::stream_base::client, [done, ws_handshake](beast::error_code ec) {
                  if (!ec && done->abandoned) ec = asio::error::operation_aborted;
                  if (ec) return done->set_value(ec);
                  ws_handshake();
                });
          });
    });
  });
  im->io = std::thread([im] { im->ioc.run(); });

  // The wait ends at the limit (on the caller's clock) or on a stop request too.
  auto clock = options.clock ? options.clock : core::system_clock();
  const auto started = clock->now();
  bool ready = false;
  {
    std::unique_lock l(done->mu);
    auto have = [&] { return done->ec.has_value(); };
    if (options.limit) {
      auto limit = std::chrono::duration_cast<core::Clock::duration>(*options.limit);
      ready = clock->wait_until(done->cv, l, options.stop, started + limit, have);
    } else {
      while (!ready && !options.stop.stop_requested())
        ready = clock->wait_for(done->cv, l, options.stop, std::chrono::hours(1), have);
    }
  }
  if (!ready) {
    // Giving up is done on the I/O thread; the caller then waits for the step under way to end and
    // for the thread to finish, and only then may Impl be destroyed. A handshake that succeeds in
    // between is still reported as stopped or timed out.
    asio::post(im->ioc, [im, resolver, done] {
      done->abandoned = true;
      resolver->cancel();
      im->close_socket();
    });
    {
      std::unique_lock l(done->mu);
      done->cv.wait(l, [&] { return done->ec.has_value(); });
    }
    im->stop_io();
    if (options.stop.stop_requested()) return fail(OpenError::Kind::Failed, "stopped");
    return fail(OpenError::Kind::TimedOut, "timed out");
  }
  beast::error_code ec = *done->ec;
  if (ec) {
    im->stop_io();
    return fail(OpenError::Kind::Failed, ec.message());
  }
  return {std::make_unique<Connection>(std::move(impl)), std::nullopt};
}

// Delivers one whole message for each call; the caller asks again for the next, and not before
// done has run, as Beast allows one read at a time.
void Connection::read_next(std::function<void(ReadResult)> done) {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im, done = std::move(done)]() mutable {
    im->with_ws([&](auto& ws) {
      ws.async_read(im->buffer, [im, done = std::move(done)](beast::error_code ec, size_t) {
        ReadResult r;
        if (ec) {
          r.ended = true;
          r.error = ec.message();
          // The peer went without a close frame, or this side closed the connection.
          r.eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                  ec == asio::error::operation_aborted;
          if (ec == websocket::error::closed) {
            r.close_frame = true;
            auto why = im->with_ws([](auto& w) { return w.reason(); });
            r.close_reason.assign(why.reason.data(), why.reason.size());
          }
        } else {
          r.data = beast::buffers_to_string(im->buffer.data());
          r.binary = im->with_ws([](auto& w) { return w.got_binary(); });
        }
        // Beast appends to the buffer, so it is emptied once the data has been copied, or the next
        // message would begin with this one.
        im->buffer.consume(im->buffer.size());
        done(std::move(r));
      });
    });
  });
}

core::Status Connection::write_text(const std::string& text) {
  Impl* im = impl_.get();
  // After run() has returned, a posted write would not be carried out and the wait below would not
  // end.
  if (im->ioc.stopped()) return core::fail("not connected");
  std::promise<std::string> written;
  auto fut = written.get_future();
  // The lambda may refer to the local promise because get() blocks until it has run. An empty
  // string means success, hence the substitute for a failure without text. Calling this on the I/O
  // thread would make it wait for itself.
  write_async(text, [&written](bool ok, const std::string& error) { written.set_value(ok ? "" : error.empty() ? "write failed" : error); });
  std::string error = fut.get();
  if (!error.empty()) return core::fail(error);
  return {};
}

// The queue is filled on the I/O thread, so messages from one caller keep their order. done runs
// on that thread too and should not block it.
void Connection::write_async(std::string text, std::function<void(bool, const std::string&)> done, bool binary) {
  Impl* im = impl_.get();
  auto kind = binary ? Impl::Kind::Binary : Impl::Kind::Text;
  asio::post(im->ioc, [im, text = std::move(text), done = std::move(done), kind]() mutable {
    im->enqueue(Impl::Pending{std::move(text), std::move(done), kind});
  });
}

void Connection::pong_async(std::function<void(bool, const std::string&)> done) {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im, done = std::move(done)]() mutable {
    im->enqueue(Impl::Pending{"", std::move(done), Impl::Kind::Pong});
  });
}

// Waits its turn in the queue, so messages already there go out before the close frame; close()
// instead cuts the socket without waiting for them.
void Connection::close_async(std::function<void(bool, const std::string&)> done) {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im, done = std::move(done)]() mutable {
    im->enqueue(Impl::Pending{"", std::move(done), Impl::Kind::Close});
  });
}

void Connection::post(std::function<void()> f) { asio::post(impl_->ioc, std::move(f)); }

void Connection::close() {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im] { im->close_socket(); });
}

int Connection::native_handle() const { return impl_->socket().native_handle(); }

}  // namespace net::ws
