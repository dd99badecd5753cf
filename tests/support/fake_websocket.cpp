/*
 * Runs a WebSocket server on one background thread: an accept loop starts a coroutine for each
 * socket, which does the TLS handshake if asked, answers the upgrade request and then reads
 * messages in a loop. Each message is recorded and passed to the script, whose frames go into the
 * connection's queue and are written one after another. Test threads read the records under one
 * mutex and wait on its condition variable. The connection list and the queues have no lock, so
 * calls that touch them are posted to the I/O thread and waited for.
 */
#include "fake_websocket.hpp"

#include <chrono>
#include <deque>
#include <future>
#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// Builds key and certificate in memory and returns both as PEM. Subject and issuer are the same
// name and the certificate is signed with its own key, so a client that verifies it must be given
// this certificate to trust.
TlsIdentity self_signed_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  // The mask keeps 31 bits, so the serial number is not negative even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starts a minute in the past, so that a small clock difference does not make it "not yet
  // valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers all the fields and the extension set above.
  X509_sign(cert, key, EVP_sha256());

  TlsIdentity id;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  id.cert_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  id.key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// One connection: frames to send go through its queue, written one at a time on the I/O
// thread, whether a script reply, a test's own frame or a ping.
struct ConnBase {
  // The interface hides the stream type, so plain and TLS connections fit in one list.
  virtual ~ConnBase() = default;
  virtual void enqueue(Frame f) = 0;
  virtual void drop() = 0;
};

// Refers to a stream that lives in the coroutine frame of `session`, so no operation may be under
// way when that frame goes; `serve` waits for this. Used on the I/O thread only.
template <class Ws>
struct Conn : ConnBase, std::enable_shared_from_this<Conn<Ws>> {
  explicit Conn(Ws& w) : ws(w) {}
  Ws& ws;
  std::deque<Frame> out;
  // True from the start of an asynchronous write until its handler has run, which keeps it to one
  // at a time.
  bool writing = false;
  // Never reset: once set, `enqueue` and `pump` do nothing more.
  bool ended = false;

  void enqueue(Frame f) override {
    if (ended) return;
    out.push_back(std::move(f));
    pump();
  }
  // Throws away what is still queued and closes the socket, which makes pending operations finish
  // with an error. Socket errors are ignored, so a second call does no harm.
  void drop() override {
    ended = true;
    out.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  // Starts the next frame unless one is being written; its handler calls `pump` again, so the
  // queue empties in order. With a text and then a drop queued, the text starts at once, the drop
  // waits, and the socket closes when the text is written.
  void pump() {
    if (writing || out.empty() || ended) return;
    Frame f = std::move(out.front());
    out.pop_front();
    if (f.close) return drop();
    writing = true;
    auto self = this->shared_from_this();
    // The write does not copy its buffer, so the handler shares ownership of the payload until the
    // write is over.
    auto payload = std::make_shared<std::string>(std::move(f.data));
    // A write reports a byte count too, the control frames only an error; the default argument
    // lets one handler serve both.
    auto done = [self, payload](beast::error_code ec, size_t = 0) {
      self->writing = false;
      if (ec) {
        self->ended = true;
        return;
      }
      self->pump();
    };
    if (f.close_frame) {
      websocket::close_reason why;
      if (!payload->empty()) why = websocket::close_reason(websocket::close_code::normal, *payload);
      ws.async_close(why, [done](beast::error_code ec) { done(ec); });
      return;
    }
    if (f.pong) {
      // Control frames carry at most 125 bytes: of a 200-byte payload the first 125 are sent.
      ws.async_pong(websocket::ping_data(payload->substr(0, 125)), [done](beast::error_code ec) { done(ec); });
      return;
    }
    if (f.ping) {
      ws.async_ping(websocket::ping_data(payload->substr(0, 125)), [done](beast::error_code ec) { done(ec); });
      return;
    }
    // The setting stays on the stream, so it is set anew for each message.
    ws.binary(f.binary);
    ws.async_write(asio::buffer(*payload), done);
  }
};

// `mu` guards `received`, `handshakes`, `pongs` and `open`. `opts` and `port` are filled in before
// the thread starts and only read afterwards.
struct FakeWebSocketServer::Impl {
  Options opts;
  // Declared before the I/O context: the context's destructor frees sessions that use it.
  std::optional<asio::ssl::context> tls_ctx;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::list<std::shared_ptr<tcp::socket>> held;  // stalled connections, I/O thread only
  // Newest last. Entries are not removed when a connection ends; their weak pointers just expire.
  std::vector<std::weak_ptr<ConnBase>> conns;    // I/O thread only
  uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::string> handshakes;
  std::vector<std::string> pongs;
  size_t open = 0;
  std::thread io;

  // Takes one connection from the upgrade request to its end. A failure before the handshake is
  // complete throws to `session`, with nothing recorded or counted.
  template <class Ws>
  asio::awaitable<void> serve(Ws& ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read here, not by the accept call, so that it can be recorded.
    co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger message fails the read and ends the
    // connection.
    ws.read_message_max(size_t{64} << 20);
    // Beast calls this from within a read, so a connection that has stopped reading records no
    // pongs.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard g(mu);
      pongs.emplace_back(payload);
      cv.notify_all();
    });
    co_await ws.async_accept(req, use_awaitable);
    auto conn = std::make_shared<Conn<Ws>>(ws);
    conns.push_back(conn);
    {
      std::lock_guard g(mu);
      std::ostringstream os;
      os << req;
      handshakes.push_back(os.str());
      ++open;
    }
    cv.notify_all();
    // Balances `++open` however the coroutine ends. It is destroyed after the wait below, so the
    // count falls only once the socket is closed and the last write is over.
    struct Closed {
      Impl* im;
      std::shared_ptr<Conn<Ws>> c;
      ~Closed() {
        c->ended = true;
        std::lock_guard g(im->mu);
        --im->open;
        im->cv.notify_all();
      }
    } closed{this, conn};
    try {
      co_await read_loop(ws, *conn);
    } catch (const std::exception&) {
      // The peer went away or broke the protocol.
    }
    // The stream lives in this frame: a write still under way must end before it goes.
    conn->drop();
    asio::steady_timer wait(ioc);
    // Closing the socket makes a pending write fail; the timer gives the I/O thread back so that
    // its handler can run and clear `writing`.
    while (conn->writing) {
      wait.expires_after(std::chrono::milliseconds(2));
      co_await wait.async_wait(use_awaitable);
    }
  }

  // Returns when the connection was dropped from this side; a peer that closes or fails makes the
  // read throw instead.
  template <class Ws>
  asio::awaitable<void> read_loop(Ws& ws, Conn<Ws>& conn) {
    for (size_t index = 0;; ++index) {
      // With a limit of 2, messages 0 and 1 are read and the loop stops before the third; 0 reads
      // nothing at all.
      if (opts.stop_reading_after && index >= *opts.stop_reading_after) {
        // Hold the connection without reading until it is dropped.
        asio::steady_timer idle(ioc);
        while (!conn.ended) {
          idle.expires_after(std::chrono::milliseconds(20));
          co_await idle.async_wait(use_awaitable);
        }
        co_return;
      }
      beast::flat_buffer msg;
      co_await ws.async_read(msg, use_awaitable);
      std::string text = beast::buffers_to_string(msg.data());
      {
        // Recorded before the script runs, so a test can see a message whose reply is still being
        // made.
        std::lock_guard g(mu);
        received.push_back(text);
      }
      cv.notify_all();
      // The script runs on the I/O thread: while it blocks, no connection makes progress.
      std::vector<Frame> out = opts.script ? opts.script(text, index) : std::vector<Frame>{};
      for (Frame& f : out) conn.enqueue(std::move(f));
      if (conn.ended) co_return;
    }
  }

  // Owns the stream for the connection's whole life; `serve` only borrows it. The TLS handshake
  // must be done before any HTTP is read.
  asio::awaitable<void> session(tcp::socket sock) {
    try {
      if (tls_ctx) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(sock), *tls_ctx);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await serve(ws);
      } else {
        websocket::stream<beast::tcp_stream> ws(std::move(sock));
        co_await serve(ws);
      }
    } catch (const std::exception&) {
      // The peer went away or broke the protocol: this connection is over.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(use_awaitable);
      beast::error_code ec;
      sock.set_option(tcp::no_delay(true), ec);
      if (opts.stall_handshake) {
        // Keeping the socket keeps the connection open and silent; destroying it would close it,
        // and the client would see an end instead of a stall.
        held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        continue;
      }
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }

  // Runs `f` on the I/O thread and waits for it.
  template <class F>
  void on_io(F&& f) {
    // The lambda may capture by reference because the caller blocks until it has run. For the same
    // reason this must not be called from the I/O thread, so a script must not call `send` or
    // `drop_all`: it would wait for itself.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// The socket is bound and listening before the thread starts, so `port()` is final and a client
// can connect as soon as the constructor returns.
FakeWebSocketServer::FakeWebSocketServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  if (impl_->opts.tls) {
    impl_->tls_ctx.emplace(asio::ssl::context::tls_server);
    impl_->tls_ctx->use_certificate_chain(asio::buffer(impl_->opts.tls->cert_pem));
    impl_->tls_ctx->use_private_key(asio::buffer(impl_->opts.tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, which is read back below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->io = std::thread([im = impl_.get()] { im->ioc.run(); });
}

// `stop` makes `run` return without finishing open sessions. The join must come before `impl_` is
// freed, because the thread uses it.
FakeWebSocketServer::~FakeWebSocketServer() {
  impl_->ioc.stop();
  impl_->io.join();
}

uint16_t FakeWebSocketServer::port() const { return impl_->port; }

std::string FakeWebSocketServer::url() const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         "/devtools/browser/fake";
}

std::vector<std::string> FakeWebSocketServer::received() const {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}

std::vector<std::string> FakeWebSocketServer::handshakes() const {
  std::lock_guard g(impl_->mu);
  return impl_->handshakes;
}

// Counts from the server's start, so handshakes already made satisfy it at once; false means the
// time ran out.
bool FakeWebSocketServer::wait_handshakes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->handshakes.size() >= n; });
}

// Looks from the newest connection back for one that is still alive and gives it all the frames;
// with none they are discarded. Returns once they are queued, not once they are written.
void FakeWebSocketServer::send(std::vector<Frame> frames) {
  impl_->on_io([&] {
    for (auto it = impl_->conns.rbegin(); it != impl_->conns.rend(); ++it) {
      auto c = it->lock();
      if (!c) continue;
      for (Frame& f : frames) c->enqueue(std::move(f));
      return;
    }
  });
}

std::vector<std::string> FakeWebSocketServer::pongs() const {
  std::lock_guard g(impl_->mu);
  return impl_->pongs;
}

size_t FakeWebSocketServer::open_connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->open;
}

// The sockets are closed on return, but `open_connections()` falls a little later, as each session
// ends.
void FakeWebSocketServer::drop_all() {
  impl_->on_io([&] {
    for (auto& w : impl_->conns)
      if (auto c = w.lock()) c->drop();
  });
}

// `n` is a total over all connections: after 3 messages, waiting for two more means passing 5.
bool FakeWebSocketServer::wait_received(size_t n) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->received.size() >= n; });
}

}  // namespace fake_ws
