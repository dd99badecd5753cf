#include "fake_websocket.hpp"

#include <chrono>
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
#include <boost/asio/ssl.hpp>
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

TlsIdentity self_signed_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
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
  X509_sign(cert, key, EVP_sha256());

  TlsIdentity id;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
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

struct FakeWebSocketServer::Impl {
  Options opts;
  // Declared before the I/O context: the context's destructor frees sessions that use it.
  std::optional<asio::ssl::context> tls_ctx;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::list<std::shared_ptr<tcp::socket>> held;  // stalled connections, I/O thread only
  uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::string> handshakes;
  std::thread io;

  template <class Ws>
  asio::awaitable<void> serve(Ws& ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
    {
      std::lock_guard g(mu);
      std::ostringstream os;
      os << req;
      handshakes.push_back(os.str());
    }
    co_await ws.async_accept(req, use_awaitable);
    for (size_t index = 0;; ++index) {
      beast::flat_buffer msg;
      co_await ws.async_read(msg, use_awaitable);
      std::string text = beast::buffers_to_string(msg.data());
      {
        std::lock_guard g(mu);
        received.push_back(text);
      }
      cv.notify_all();
      std::vector<Frame> out = opts.script ? opts.script(text, index) : std::vector<Frame>{};
      for (const Frame& f : out) {
        if (f.close) {
          beast::error_code ec;
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        }
        ws.binary(f.binary);
        co_await ws.async_write(asio::buffer(f.data), use_awaitable);
      }
    }
  }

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
      if (opts.stall_handshake) {
        held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        continue;
      }
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }
};

FakeWebSocketServer::FakeWebSocketServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  if (impl_->opts.tls) {
    impl_->tls_ctx.emplace(asio::ssl::context::tls_server);
    impl_->tls_ctx->use_certificate_chain(asio::buffer(impl_->opts.tls->cert_pem));
    impl_->tls_ctx->use_private_key(asio::buffer(impl_->opts.tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->io = std::thread([im = impl_.get()] { im->ioc.run(); });
}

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

bool FakeWebSocketServer::wait_received(size_t n) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->received.size() >= n; });
}

}  // namespace fake_ws
