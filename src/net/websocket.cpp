#include "net/websocket.hpp"

#include <algorithm>
#include <deque>
#include <future>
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

std::optional<std::string> header_value_error(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
  return std::nullopt;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Connection::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // TLS peers are verified against the system's trust store (OpenSSL's default paths, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR) and must present a certificate for the URL's host.
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
  std::thread io;
  // Messages waiting to be written, the first one under way while `writing` (I/O thread only).
  struct Pending {
    std::string text;
    std::function<void(bool, const std::string&)> done;
    bool binary = false;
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
  void stop_io() {
    work.reset();
    if (io.joinable()) io.join();
  }
  void write_next() {
    if (writing || outq.empty()) return;
    writing = true;
    with_ws([&](auto& ws) {
      ws.text(!outq.front().binary);
      ws.async_write(asio::buffer(outq.front().text), [this](beast::error_code ec, size_t) {
        Pending done = std::move(outq.front());
        outq.pop_front();
        writing = false;
        if (done.done) done.done(!ec, ec ? ec.message() : std::string());
        write_next();
      });
    });
  }

};

static void set_keep_alive(tcp::socket& s, const KeepAlive& k) {
  int fd = s.native_handle();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_secs, sizeof k.idle_secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_secs, sizeof k.interval_secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  auto resolver = std::make_shared<tcp::resolver>(im->ioc);
  std::string host = url->host, port = url->port, target = url->target;
  if (url->tls) {
    beast::error_code ec;
    im->tls_ctx.set_default_verify_paths(ec);
    im->tls_ctx.set_verify_mode(asio::ssl::verify_peer);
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
  im->with_ws([&](auto& ws) {
    ws.read_message_max(options.max_message_bytes);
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
  resolver->async_resolve(host, port, [im, done, resolver, ws_handshake, keep_alive](
                                          beast::error_code ec, tcp::resolver::results_type res) {
    if (ec) return done->set_value(ec);
    im->with_ws([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          res, [im, done, ws_handshake, keep_alive](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return done->set_value(ec);
            im->socket().set_option(tcp::no_delay(true), ec);
            if (keep_alive) set_keep_alive(im->socket(), *keep_alive);
            if (!im->tls) return ws_handshake();
            im->tls->next_layer().async_handshake(
                asio::ssl::stream_base::client, [done, ws_handshake](beast::error_code ec) {
                  if (ec) return done->set_value(ec);
                  ws_handshake();
                });
          });
    });
  });
  im->io = std::thread([im] { im->ioc.run(); });

  // Waits in short slices so that a stop request ends the opening too.
  auto started = std::chrono::steady_clock::now();
  bool ready = false;
  while (!ready && !options.stop.stop_requested()) {
    auto slice = std::chrono::duration<double>(0.05);
    if (options.limit) {
      auto left = *options.limit - (std::chrono::steady_clock::now() - started);
      if (left <= std::chrono::duration<double>::zero()) break;
      slice = std::min(slice, std::chrono::duration<double>(left));
    }
    ready = fut.wait_for(slice) == std::future_status::ready;
  }
  if (!ready) {
    asio::post(im->ioc, [im, resolver] {
      resolver->cancel();
      im->close_socket();
    });
    fut.wait();
    im->stop_io();
    if (options.stop.stop_requested()) return fail(OpenError::Kind::Failed, "stopped");
    return fail(OpenError::Kind::TimedOut, "timed out");
  }
  beast::error_code ec = fut.get();
  if (ec) {
    im->stop_io();
    return fail(OpenError::Kind::Failed, ec.message());
  }
  return {std::make_unique<Connection>(std::move(impl)), std::nullopt};
}

void Connection::read_next(std::function<void(ReadResult)> done) {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im, done = std::move(done)]() mutable {
    im->with_ws([&](auto& ws) {
      ws.async_read(im->buffer, [im, done = std::move(done)](beast::error_code ec, size_t) {
        ReadResult r;
        if (ec) {
          r.ended = true;
          r.error = ec.message();
        } else {
          r.data = beast::buffers_to_string(im->buffer.data());
          r.binary = im->with_ws([](auto& w) { return w.got_binary(); });
        }
        im->buffer.consume(im->buffer.size());
        done(std::move(r));
      });
    });
  });
}

core::Status Connection::write_text(const std::string& text) {
  Impl* im = impl_.get();
  if (im->ioc.stopped()) return core::fail("not connected");
  std::promise<std::string> written;
  auto fut = written.get_future();
  write_async(text, [&written](bool ok, const std::string& error) { written.set_value(ok ? "" : error.empty() ? "write failed" : error); });
  std::string error = fut.get();
  if (!error.empty()) return core::fail(error);
  return {};
}

void Connection::write_async(std::string text, std::function<void(bool, const std::string&)> done, bool binary) {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im, text = std::move(text), done = std::move(done), binary]() mutable {
    im->outq.push_back(Impl::Pending{std::move(text), std::move(done), binary});
    im->write_next();
  });
}

void Connection::post(std::function<void()> f) { asio::post(impl_->ioc, std::move(f)); }

void Connection::close() {
  Impl* im = impl_.get();
  asio::post(im->ioc, [im] { im->close_socket(); });
}

int Connection::native_handle() const { return impl_->socket().native_handle(); }

}  // namespace net::ws
