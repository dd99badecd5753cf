#include "dererir_ude/cdp/client.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "core/unicode.hpp"
#include "net/websocket.hpp"
#include "dererir_ude/cdp/base64.hpp"

namespace dererir_ude::cdp::client {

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

struct CdpClient::Impl {
  std::unique_ptr<net::ws::Connection> conn;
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

  // Set once the reader has ended: no reply can be routed any more.
  std::atomic<bool> closed{false};
  // Why the connection ended (the transport's error, else "the browser closed the connection"),
  // set before `closed`; read under pending_mu.
  std::string closed_reason;

  // Reads message after message; each completion runs on the connection's I/O thread. The
  // connection is passed along because the client's own pointer to it is being cleared while
  // the destructor waits for the last completion.
  void read_next(net::ws::Connection* c) {
    c->read_next([this, c](net::ws::ReadResult r) {
      if (r.ended) return close_all(r.error.empty() ? "the browser closed the connection" : r.error);
      if (!r.binary || core::text::is_valid_utf8(r.data)) handle_message(std::move(r.data));
      read_next(c);
    });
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
  void close_all(const std::string& reason) {
    std::map<int64_t, core::OneshotSender<RawReply>> taken;
    {
      std::lock_guard g(pending_mu);
      if (closed_reason.empty()) closed_reason = reason;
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
  // Closing the connection ends the read under way, then its I/O thread is joined.
  impl_->conn.reset();
  impl_->close_all("the client was closed");
}

core::Result<std::shared_ptr<CdpClient>> CdpClient::connect(const std::string& ws_url,
                                                           std::optional<double> limit_secs,
                                                           std::shared_ptr<core::Clock> clock,
                                                           std::optional<size_t> max_message_bytes) {
  net::ws::OpenOptions options;
  if (limit_secs) options.limit = std::chrono::duration<double>(*limit_secs);
  // A large page's capture comes as one message of tens of megabytes.
  options.max_message_bytes = max_message_bytes.value_or(kMaxMessageBytes);
  auto [conn, err] = net::ws::Connection::open(ws_url, options);
  if (err) {
    switch (err->kind) {
      case net::ws::OpenError::Kind::BadUrl: return CdpError::web_socket("invalid ws url: " + err->text);
      case net::ws::OpenError::Kind::TimedOut: return CdpError::timeout("connect", *limit_secs);
      default: return CdpError::web_socket(err->text);
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->clock = clock ? std::move(clock) : core::system_clock();
  impl->conn = std::move(conn);
  impl->read_next(impl->conn.get());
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
    auto written = im->conn->write_text(text);
    if (!written) {
      im->remove_pending(id);
      return CdpError::web_socket(written.error().message);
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

std::optional<std::string> CdpClient::closed_reason() const {
  if (!impl_->closed) return std::nullopt;
  std::lock_guard g(impl_->pending_mu);
  return impl_->closed_reason;
}

size_t CdpClient::pending_count() const {
  std::lock_guard g(impl_->pending_mu);
  return impl_->pending.size();
}

}  // namespace dererir_ude::cdp::client
