#include "dererir_ude/cdp/client.hpp"

#include <atomic>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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

#include "core/unicode.hpp"
#include "dererir_ude/cdp/base64.hpp"

namespace dererir_ude::cdp::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- errors

static core::Error make(CdpErrorKind k, std::string text) {
  return core::Error(std::move(text), static_cast<int>(k));
}
core::Error CdpError::web_socket(const std::string& t) {
  return make(CdpErrorKind::WebSocket, "WebSocket connection failed: " + t);
}
core::Error CdpError::timeout(const std::string& method, double secs) {
  return make(CdpErrorKind::Timeout, "Command timed out after " + format_secs(secs) + "s: " + method);
}
core::Error CdpError::protocol(const std::string& method, const std::string& message) {
  return make(CdpErrorKind::Protocol, "CDP error for " + method + ": " + message);
}
core::Error CdpError::channel_closed() {
  return make(CdpErrorKind::ChannelClosed, "WebSocket closed while awaiting response");
}
core::Error CdpError::serialization(const std::string& t) {
  return make(CdpErrorKind::Serialization, "Serialization error: " + t);
}
core::Error CdpError::other(const std::string& t) { return make(CdpErrorKind::Other, t); }

std::string format_secs(double secs) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, secs);
  return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- connection state

struct ParsedUrl {
  std::string host, port, target;
  bool tls = false;
};

static core::Result<ParsedUrl> parse_ws_url(const std::string& url) {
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
  ParsedUrl p;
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

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct CdpClient::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // TLS peers are verified against the system's trust store (OpenSSL's default paths, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR) and must present a certificate for the URL's host.
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::shared_ptr<core::Clock> clock;

  std::mutex writer;  // one frame on the wire at a time
  mutable std::mutex pending_mu;
  // A reply travels to its caller as the frame's text and is parsed on the caller's thread, so
  // one large reply (a DOM snapshot of many megabytes) never holds up the small replies read
  // after it; `closed` marks the reply of a connection that ended.
  struct RawReply {
    std::string text;
    bool closed = false;
  };
  std::map<int64_t, core::OneshotSender<RawReply>> pending;
  core::Broadcast<CdpEvent> events{kEventCapacity};
  std::mutex next_id_mu;
  int64_t next_id = 1;

  beast::flat_buffer buffer;
  std::jthread io;
  // Set once the reader has ended: no reply can be routed any more.
  std::atomic<bool> closed{false};

  // Runs `f` on whichever WebSocket stream this connection uses.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
  tcp::socket& socket() {
    return tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
  }

  void start_io() {
    io = std::jthread([this] { ioc.run(); });
  }

  // Runs on the I/O thread only.
  void read_next() {
    with_ws([this](auto& ws) { ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) return close_all();
      std::string text = beast::buffers_to_string(buffer.data());
      bool binary = with_ws([](auto& w) { return w.got_binary(); });
      buffer.consume(buffer.size());
      if (!binary || core::text::is_valid_utf8(text)) handle_message(std::move(text));
      read_next();
    }); });
  }

  // The id of a reply whose frame opens with it, as the browser writes its replies
  // (`{"id":12,...`); nothing for any other frame, which is then parsed whole.
  static std::optional<int64_t> leading_reply_id(const std::string& text) {
    static constexpr std::string_view kHead = "{\"id\":";
    if (text.compare(0, kHead.size(), kHead) != 0) return std::nullopt;
    const char* first = text.data() + kHead.size();
    const char* last = text.data() + text.size();
    int64_t id = 0;
    auto [ptr, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || ptr == first || ptr == last || (*ptr != ',' && *ptr != '}')) return std::nullopt;
    return id;
  }

  void deliver(int64_t id, std::string text) {
    std::optional<core::OneshotSender<RawReply>> waiter;
    {
      std::lock_guard g(pending_mu);
      auto it = pending.find(id);
      if (it != pending.end()) {
        waiter.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    if (waiter) waiter->send(RawReply{std::move(text)});
  }

  void handle_message(std::string text) {
    if (auto id = leading_reply_id(text)) return deliver(*id, std::move(text));
    auto parsed = core::json::parse(text);
    if (!parsed) return;
    const Json& v = *parsed;
    if (!v.is_object()) return;
    auto id_it = v.find("id");
    if (id_it != v.end() && (id_it->is_number_integer()) &&
        (id_it->is_number_unsigned() ? id_it->get<uint64_t>() <= INT64_MAX : true))
      return deliver(id_it->get<int64_t>(), std::move(text));
    auto m = v.find("method");
    if (m == v.end() || !m->is_string()) return;
    CdpEvent e;
    e.method = m->get<std::string>();
    if (auto p = v.find("params"); p != v.end()) e.params = *p;
    if (auto s = v.find("sessionId"); s != v.end() && s->is_string()) e.session_id = s->get<std::string>();
    events.send(std::move(e));
  }

  // The connection ended: every waiting command gets the "websocket closed" reply, and so
  // does every later one.
  void close_all() {
    std::map<int64_t, core::OneshotSender<RawReply>> taken;
    {
      std::lock_guard g(pending_mu);
      closed = true;
      taken.swap(pending);
    }
    for (auto& [id, waiter] : taken) waiter.send(RawReply{{}, true});
  }

  void remove_pending(int64_t id) {
    std::lock_guard g(pending_mu);
    pending.erase(id);
  }
};

CdpClient::CdpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CdpClient::~CdpClient() {
  if (!impl_) return;
  auto* im = impl_.get();
  asio::post(im->ioc, [im] {
    beast::error_code ec;
    im->socket().shutdown(tcp::socket::shutdown_both, ec);
    im->socket().close(ec);
  });
  im->work.reset();
  // The read loop ends on the closed socket, which lets run() return.
  if (im->io.joinable()) im->io.join();
  im->close_all();
}

core::Result<std::shared_ptr<CdpClient>> CdpClient::connect(const std::string& ws_url,
                                                           std::optional<double> limit_secs,
                                                           std::shared_ptr<core::Clock> clock) {
  auto url = parse_ws_url(ws_url);
  if (!url) return CdpError::web_socket("invalid ws url: " + url.error().message);
  auto impl = std::make_shared<Impl>();
  impl->clock = clock ? std::move(clock) : core::system_clock();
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
  // A large page's capture comes as one message of tens of megabytes.
  im->with_ws([](auto& ws) { ws.read_message_max(kMaxMessageBytes); });
  auto ws_handshake = [im, done, host, port, target] {
    im->with_ws([&](auto& ws) {
      ws.async_handshake(host + ":" + port, target, [done](beast::error_code ec) { done->set_value(ec); });
    });
  };
  resolver->async_resolve(host, port, [im, done, resolver, ws_handshake](
                                          beast::error_code ec, tcp::resolver::results_type res) {
    if (ec) return done->set_value(ec);
    im->with_ws([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          res, [im, done, ws_handshake](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return done->set_value(ec);
            im->socket().set_option(tcp::no_delay(true), ec);
            if (!im->tls) return ws_handshake();
            im->tls->next_layer().async_handshake(
                asio::ssl::stream_base::client, [done, ws_handshake](beast::error_code ec) {
                  if (ec) return done->set_value(ec);
                  ws_handshake();
                });
          });
    });
  });
  im->start_io();

  bool ready = true;
  if (limit_secs) {
    ready = fut.wait_for(std::chrono::duration<double>(*limit_secs)) == std::future_status::ready;
  } else {
    fut.wait();
  }
  auto abandon = [&] {
    asio::post(im->ioc, [im, resolver] {
      resolver->cancel();
      beast::error_code ec;
      im->socket().close(ec);
    });
    fut.wait();
    im->work.reset();
    im->io.join();
  };
  if (!ready) {
    abandon();
    return CdpError::timeout("connect", *limit_secs);
  }
  beast::error_code ec = fut.get();
  if (ec) {
    im->work.reset();
    im->io.join();
    return CdpError::web_socket(ec.message());
  }
  asio::post(im->ioc, [im] { im->read_next(); });
  auto client = std::make_shared<CdpClient>(std::move(impl));
  client->ws_url_ = ws_url;
  return client;
}

// Reads a reply frame into its response: the id, the result and the error details.
static std::optional<CdpResponse> parse_response(const std::string& text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& v = *parsed;
  CdpResponse r;
  if (auto it = v.find("id"); it != v.end() && it->is_number_integer() &&
                              !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
    r.id = it->get<int64_t>();
  if (auto it = v.find("result"); it != v.end()) r.result = std::move(*it);
  if (auto it = v.find("error"); it != v.end()) {
    CdpErrorDetails d;
    if (it->is_object()) {
      auto c = it->find("code");
      if (c != it->end() && c->is_number_integer() && !(c->is_number_unsigned() && c->get<uint64_t>() > INT64_MAX))
        d.code = c->get<int64_t>();
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) d.message = m->get<std::string>();
      if (auto dd = it->find("data"); dd != it->end()) d.data = *dd;
    }
    r.error = std::move(d);
  }
  return r;
}

core::Result<CdpResponse> CdpClient::send_session(const std::string& method, const Json& params,
                                                  const std::optional<std::string>& session_id,
                                                  std::optional<double> limit_secs) {
  Impl* im = impl_.get();
  int64_t id;
  {
    std::lock_guard g(im->next_id_mu);
    id = im->next_id++;
  }
  auto [tx, rx] = core::make_oneshot<Impl::RawReply>();
  {
    std::lock_guard g(im->pending_mu);
    // The client never reconnects: after the connection is gone every command fails at
    // once, as those that were waiting did.
    if (im->closed) return CdpError::protocol(method, "websocket closed");
    im->pending.emplace(id, std::move(tx));
  }
  Json frame = Json::object();
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  if (session_id) frame["sessionId"] = *session_id;
  {
    std::unique_lock w(im->writer);
    std::string text;
    try {
      text = frame.dump();
    } catch (const std::exception& e) {
      w.unlock();
      im->remove_pending(id);
      return CdpError::serialization(e.what());
    }
    std::promise<beast::error_code> written;
    auto fut = written.get_future();
    asio::post(im->ioc, [im, &text, &written] {
      im->with_ws([&](auto& ws) {
        ws.text(true);
        ws.async_write(asio::buffer(text),
                       [&written](beast::error_code ec, size_t) { written.set_value(ec); });
      });
    });
    beast::error_code ec;
    if (im->io.joinable() && !im->ioc.stopped()) {
      ec = fut.get();
    } else {
      ec = asio::error::not_connected;
    }
    if (ec) {
      im->remove_pending(id);
      return CdpError::web_socket(ec.message());
    }
  }
  double limit = limit_secs.value_or(kDefaultLimitSecs);
  auto deadline = im->clock->now() + std::chrono::duration_cast<core::Clock::duration>(
                                         std::chrono::duration<double>(limit));
  auto reply = rx.wait_until(*im->clock, deadline);
  if (!reply) {
    bool had_entry;
    {
      std::lock_guard g(im->pending_mu);
      had_entry = im->pending.erase(id) > 0;
    }
    // The reply may have landed between the wait ending and the removal.
    if (!had_entry) reply = rx.try_get();
    if (!reply) return had_entry ? CdpError::timeout(method, limit) : CdpError::channel_closed();
  }
  if (reply->closed) return CdpError::protocol(method, "websocket closed");
  auto response = parse_response(reply->text);
  if (!response) return CdpError::serialization("the reply to " + method + " is not a JSON object");
  if (response->error) return CdpError::protocol(method, response->error->message);
  return std::move(*response);
}

core::Result<CdpResponse> CdpClient::send(const std::string& method, const Json& params) {
  return send_session(method, params, std::nullopt, std::nullopt);
}

core::Result<Json> CdpClient::evaluate(const std::string& session_id, const std::string& script,
                                       bool return_by_value, bool await_promise) {
  Json params = Json::object();
  params["expression"] = script;
  params["returnByValue"] = return_by_value;
  params["awaitPromise"] = await_promise;
  auto r = send_session("Runtime.evaluate", params, session_id, std::nullopt);
  if (!r) return std::move(r).error();
  return r->result ? std::move(*r->result) : Json::object();
}

core::Result<std::string> CdpClient::capture_screenshot(const std::string& session_id,
                                                        const std::string& format,
                                                        std::optional<uint32_t> quality,
                                                        bool capture_beyond_viewport) {
  Json params = Json::object();
  params["format"] = format;
  params["captureBeyondViewport"] = capture_beyond_viewport;
  if (quality) params["quality"] = std::min<uint32_t>(*quality, 100);
  auto r = send_session("Page.captureScreenshot", params, session_id, 20.0);
  if (!r) return std::move(r).error();
  const Json* data = nullptr;
  if (r->result && r->result->is_object()) {
    auto it = r->result->find("data");
    if (it != r->result->end() && it->is_string()) data = &*it;
  }
  if (!data) return CdpError::other("no data in screenshot response");
  auto bytes = base64_decode_strict(data->get_ref<const std::string&>());
  if (!bytes) return CdpError::other("failed to decode screenshot base64: " + bytes.error().message);
  return std::move(*bytes);
}

core::BroadcastReceiver<CdpEvent> CdpClient::on_event() { return impl_->events.subscribe(); }

bool CdpClient::is_closed() const { return impl_->closed; }

size_t CdpClient::pending_count() const {
  std::lock_guard g(impl_->pending_mu);
  return impl_->pending.size();
}

}  // namespace dererir_ude::cdp::client
