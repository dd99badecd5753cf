/*
 * Runs the whole relay as coroutines on one io_context driven by one background thread, so the
 * routing maps need no lock; what the test thread reads is guarded by mu. serve reads the first
 * HTTP request of a connection and turns it into a manager loop, a socket-client loop or a single
 * HTTP answer. Manager frames all pass through on_manager_frame, which updates the maps and queues
 * frames on other peers. A webhook call parks on a timer until its manager's entry.outbound frame
 * cancels it. Destruction stops the io_context first, then joins the thread.
 */
#include "fake_relay.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Accepts the standard and the URL-safe alphabet and skips every other character, so padding and
// line breaks need no special case. "TWE=" gives 19, 22, 4: after 22 there are 12 bits and 1238 >>
// 4 = 77 ('M'); after 4 there are 10 bits and 79236 >> 2, masked to a byte, is 97 ('a'). The last
// 2 bits are dropped.
std::string decode_base64(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// Gives "" for a missing key, for a value that is not a string and for a v that is not an object,
// so callers treat all of these as "not given".
std::string str(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// One WebSocket peer: a queue of outgoing text written by one writer coroutine.
struct Peer {
  // signal takes its executor from ws, so ws must stay declared before it.
  explicit Peer(tcp::socket s) : ws(std::move(s)), signal(ws.get_executor()) {
    // The timer serves as a wake-up signal and must not expire by itself: a fresh timer counts as
    // already expired, and write_loop would spin on it.
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer signal;
  std::deque<std::string> queue;
  bool closed = false;
  std::string service;      // a manager's service
  std::string upstream_id;  // a socket client's upstream id
  std::string entry;        // a socket client's entry

  // Must run on the I/O thread, as the queue has no lock. If the writer is in the middle of a
  // write there is no wait to cancel, but it looks at the queue again before it sleeps, so no text
  // is left behind.
  void send(std::string text) {
    if (closed) return;
    queue.push_back(std::move(text));
    signal.cancel_one();
  }
  void send(const Json& frame) { send(frame.dump()); }
};

// A WebSocket stream allows one write at a time, so after the handshake every frame goes through
// this loop. The shared_ptr parameter keeps the peer alive while a write or wait is pending.
awaitable<void> write_loop(std::shared_ptr<Peer> p) {
  while (!p->closed) {
    while (!p->queue.empty() && !p->closed) {
      beast::error_code ec;
      // Moved into the coroutine frame because the buffer must stay valid until the write
      // completes, while send may grow the queue in the meantime.
      std::string text = std::move(p->queue.front());
      p->queue.pop_front();
      co_await p->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        p->closed = true;
        co_return;
      }
    }
    beast::error_code ec;
    // The error code is ignored: a cancelled wait is the normal wake-up, and the loop conditions
    // decide what happens next.
    co_await p->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

struct FakeRoutingRelay::Impl : std::enable_shared_from_this<Impl> {
  // Declared first and so destroyed last, after the acceptor, timers and peers that depend on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;
  std::string manager_token;

  // Read by the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // This and the next three members are written by the I/O thread and read by the test thread,
  // both under mu.
  std::vector<RelayWebhookCall> calls;
  std::map<std::string, std::vector<std::string>> frames;
  std::map<std::string, Json> published;  // service -> its last share.publish
  std::vector<std::string> connected;

  // The I/O thread's own.
  std::map<std::string, std::shared_ptr<Peer>> managers;
  // Entries outlive their manager's connection: a manager that reconnects still owns its ids, and
  // while it is away calls to them get 404.
  std::map<std::string, std::string> entry_owner, entry_secret;
  // Used twice: in requests while the owner has not decided, then copied to connections once
  // approved.
  struct Pending {
    std::string owner, requester, requester_name;
  };
  std::map<std::string, Pending> requests;
  std::vector<Pending> connections;
  // Links a webhook call to its reply. A reply that is still null when the timer wait ends means
  // the deadline passed.
  struct Waiter {
    std::shared_ptr<asio::steady_timer> done;
    Json reply;
  };
  std::map<std::string, std::shared_ptr<Waiter>> waiting;
  std::map<std::string, std::shared_ptr<Peer>> upstreams;
  // One counter for the "req-", "wh-" and "up-" ids, so a number is not reused across the three
  // kinds.
  int next = 0;

  void record_frame(const std::string& service, const std::string& text) {
    std::lock_guard g(mu);
    frames[service].push_back(text);
    cv.notify_all();
  }

  // Returns a copy, since the lock ends with the call; null when the service has no share. Takes
  // mu, so it must not be called with mu held, nor may grant_record or list_to, which use it.
  Json publish_of(const std::string& service) {
    std::lock_guard g(mu);
    auto it = published.find(service);
    return it == published.end() ? Json() : it->second;
  }

  // A frame for a service that is not connected is dropped, not kept for later.
  void send_to(const std::string& service, const Json& frame) {
    if (auto it = managers.find(service); it != managers.end()) it->second->send(frame);
  }

  // Built from the owner's latest publish at each call, so a changed secret or entry shows up in
  // the next list. For an owner without a publish the name falls back to the service name and the
  // other fields are empty.
  Json grant_record(const std::string& owner) {
    Json pub = publish_of(owner);
    Json rec = Json::object();
    rec["service"] = owner;
    rec["name"] = pub.is_object() ? pub.value("name", owner) : owner;
    rec["api_entry"] = pub.is_object() ? pub.value("api_entry", "") : "";
    rec["stream_entry"] = pub.is_object() ? pub.value("stream_entry", "") : "";
    rec["api_secret"] = pub.is_object() ? pub.value("api_secret", "") : "";
    return rec;
  }

  // Sends the requester's complete list, even when empty, so it can replace what it had instead of
  // applying changes.
  void list_to(const std::string& requester) {
    Json shares = Json::array();
    for (const auto& c : connections)
      if (c.requester == requester) shares.push_back(grant_record(c.owner));
    send_to(requester, Json{{"type", "share.list_reply"}, {"shares", shares}});
  }

  void on_manager_frame(const std::shared_ptr<Peer>& p, const std::string& text) {
    // Recorded before parsing, so frames that are not JSON objects show up in frames_from as well,
    // although they have no other effect.
    record_frame(p->service, text);
    Json f = Json::parse(text, nullptr, false);
    if (!f.is_object()) return;
    std::string type = str(f, "type");
    const std::string& me = p->service;
    if (type == "entry.request") {
      std::string name = str(f, "name");
      // The id follows from name and service alone: "api" from service "a" is always "api-a".
      // Asking again returns the same id and replaces its secret.
      std::string id = name + "-" + me;
      entry_owner[id] = me;
      entry_secret[id] = str(f, "secret");
      p->send(Json{{"type", "entry.assigned"}, {"name", name}, {"entry_id", id}});
    } else if (type == "share.publish") {
      std::lock_guard g(mu);
      // Replaces the previous publish as a whole; fields left out of the new frame are gone, and a
      // missing "shareable" counts as false.
      published[me] = f;
      cv.notify_all();
    } else if (type == "share.connect") {
      std::string key = str(f, "share_key");
      std::string owner;
      {
        std::lock_guard g(mu);
        // An empty key matches nothing. There is no early exit, so if two services publish the
        // same key, the one later in name order is taken.
        for (const auto& [svc, pub] : published)
          if (pub.value("shareable", false) && str(pub, "share_key") == key && !key.empty()) owner = svc;
      }
      if (owner.empty() || !managers.count(owner)) {
        p->send(Json{{"type", "share.connect_denied"}, {"reason", "unknown share key"}});
        return;
      }
      std::string rid = "req-" + std::to_string(++next);
      requests[rid] = {owner, me, str(f, "requester_name")};
      // The owner gets every field the requester sent except the share key, plus the id it must
      // quote in its confirm.
      Json ask = f;
      ask["type"] = "share.connect_request";
      ask.erase("share_key");
      ask["request_id"] = rid;
      send_to(owner, ask);
      // Queued before any later frame can be handled, so the requester sees "pending" ahead of the
      // grant or denial.
      p->send(Json{{"type", "share.connect_pending"}, {"request_id", rid}});
    } else if (type == "share.connect_confirm") {
      auto it = requests.find(str(f, "request_id"));
      // An unknown or already decided id, or a confirm from a service that is not the owner, is
      // ignored without a reply.
      if (it == requests.end() || it->second.owner != me) return;
      // Copied because erasing the entry invalidates the iterator, and the requester is needed
      // below.
      Pending req = it->second;
      requests.erase(it);
      // A confirm without "approved" counts as a denial.
      if (f.value("approved", false)) {
        connections.push_back(req);
        Json grant = grant_record(me);
        Json g = Json::object();
        g["type"] = "share.connect_granted";
        g["owner_service"] = me;
        // The owner's name is already sent as owner_service, so "service" is left out of the
        // grant.
        for (const auto& [k, v] : grant.items())
          if (k != "service") g[k] = v;
        g["request_id"] = str(f, "request_id");
        send_to(req.requester, g);
        list_to(req.requester);
        p->send(Json{{"type", "share.connections_changed"}});
      } else {
        send_to(req.requester, Json{{"type", "share.connect_denied"}, {"request_id", str(f, "request_id")}});
      }
    } else if (type == "share.connections_list") {
      // The owner's view, matched on c.owner; list_to gives the requester's view of the same rows.
      Json list = Json::array();
      for (const auto& c : connections)
        if (c.owner == me) list.push_back(Json{{"requester_service", c.requester}, {"requester_name", c.requester_name}});
      p->send(Json{{"type", "share.connections_reply"}, {"connections", list}});
    } else if (type == "share.disconnect") {
      std::string requester = str(f, "requester_service");
      // Matches on the sender as owner, so a service can end the connections to its own share but
      // not those it holds as requester. The requester is notified even if nothing matched.
      std::erase_if(connections, [&](const Pending& c) { return c.owner == me && c.requester == requester; });
      send_to(requester, Json{{"type", "share.disconnected"}, {"owner_service", me}});
      list_to(requester);
      p->send(Json{{"type", "share.connections_changed"}});
    } else if (type == "entry.outbound") {
      // A non-empty request_id selects the webhook path for good: if its waiter is gone, the frame
      // is dropped and does not fall through to upstream_id.
      if (f.contains("request_id") && !str(f, "request_id").empty()) {
        if (auto it = waiting.find(str(f, "request_id")); it != waiting.end()) {
          // The reply, an object and so never null, is what tells webhook that the cancelled timer
          // means an answer and not a time-out.
          it->second->reply = f;
          it->second->done->cancel();
        }
      } else if (auto it = upstreams.find(str(f, "upstream_id")); it != upstreams.end()) {
        it->second->send(Json{{"type", "channel.outbound"}, {"body", f.contains("body") ? f["body"] : Json()}});
      }
    }
  }

  awaitable<void> run_manager(std::shared_ptr<Peer> p) {
    {
      std::lock_guard g(mu);
      // Nothing suspends between here and the entry in managers, so once a test sees the name, any
      // request it then sends finds the manager registered.
      connected.push_back(p->service);
      cv.notify_all();
    }
    // The newest connection under a name wins. Marking the old peer closed makes further sends to
    // it do nothing.
    if (auto old = managers.find(p->service); old != managers.end()) old->second->closed = true;
    managers[p->service] = p;
    asio::co_spawn(io, write_loop(p), asio::detached);
    list_to(p->service);
    beast::flat_buffer buf;
    while (true) {
      beast::error_code ec;
      co_await p->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      // The next read appends to buf, so without this the old message would be delivered again in
      // front of the new one.
      buf.consume(buf.size());
      on_manager_frame(p, text);
    }
    p->closed = true;
    p->signal.cancel();
    // If a newer connection has taken the name, its entry stays.
    if (managers[p->service] == p) managers.erase(p->service);
    std::lock_guard g(mu);
    std::erase(connected, p->service);
    published.erase(p->service);
  }

  awaitable<void> run_socket(std::shared_ptr<Peer> p) {
    // The owner is kept by name, not as a peer, so after a manager reconnects the following
    // messages reach its new connection.
    std::string owner = entry_owner[p->entry];
    upstreams[p->upstream_id] = p;
    asio::co_spawn(io, write_loop(p), asio::detached);
    beast::flat_buffer buf;
    while (true) {
      beast::error_code ec;
      co_await p->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      Json body = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      buf.consume(buf.size());
      send_to(owner, Json{{"type", "channel.inbound"}, {"transport", "socket"}, {"entry_id", p->entry},
                          {"upstream_id", p->upstream_id}, {"body", body}});
    }
    p->closed = true;
    p->signal.cancel();
    upstreams.erase(p->upstream_id);
    send_to(owner, Json{{"type", "entry.upstream.down"}, {"upstream_id", p->upstream_id}});
  }

  // One webhook call carried to the entry's manager and its reply answered.
  awaitable<http::response<http::string_body>> webhook(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    std::string target(req.target());
    std::string rest = target.substr(std::string("/webhook/").size());
    std::string entry = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(entry.size());
    RelayWebhookCall call;
    call.method = std::string(req.method_string());
    call.target = target;
    call.content_type = std::string(req[http::field::content_type]);
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      call.header_names.push_back(name);
    }
    call.body = req.body();
    // Every return goes through this once, so each call is recorded exactly once with its final
    // status. Recording happens before the response is written, so a client that has its answer
    // will find the call in webhook_calls.
    auto answer = [&](int status, std::string type, std::string body) {
      res.result(static_cast<unsigned>(status));
      res.set(http::field::content_type, type);
      res.body() = std::move(body);
      res.prepare_payload();
      call.status = status;
      std::lock_guard g(mu);
      calls.push_back(call);
    };
    auto owner = entry_owner.find(entry);
    if (owner == entry_owner.end() || !managers.count(owner->second)) {
      answer(404, "application/json", R"({"error":"unknown entry"})");
      co_return res;
    }
    // A missing header reads as an empty string and is compared like any other value.
    if (std::string(req["x-entry-secret"]) != entry_secret[entry]) {
      answer(401, "application/json", R"({"error":"bad entry secret"})");
      co_return res;
    }
    std::string query;
    // The query must be copied out before resize cuts it off the path.
    if (size_t q = path.find('?'); q != std::string::npos) query = path.substr(q + 1), path.resize(q);
    std::string rid = "wh-" + std::to_string(++next);
    Json frame = Json::object();
    frame["type"] = "channel.inbound";
    frame["transport"] = "webhook";
    frame["entry_id"] = entry;
    frame["request_id"] = rid;
    frame["method"] = call.method;
    frame["path"] = path;
    frame["query"] = query;
    Json headers = Json::object();
    // The content type is the one header passed on to the manager; of the others just the names
    // are kept, in the recorded call.
    if (!call.content_type.empty()) headers["content-type"] = call.content_type;
    frame["headers"] = headers;
    // The manager gets null for an empty body, the parsed value for JSON, and a base64 wrapper for
    // anything else, since a frame can carry binary data only as text.
    if (req.body().empty()) {
      frame["body"] = nullptr;
    } else if (Json parsed = Json::parse(req.body(), nullptr, false); !parsed.is_discarded()) {
      frame["body"] = parsed;
    } else {
      frame["body"] = Json{{"_encoding", "base64"}, {"content_type", call.content_type}, {"data", core::base64_encode(req.body())}};
    }
    auto w = std::make_shared<Waiter>();
    // This is the deadline for the reply. A manager that disconnects during the call does not
    // shorten it: the caller still gets its 504 after 20 seconds.
    w->done = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(20));
    waiting[rid] = w;
    send_to(owner->second, frame);
    beast::error_code ec;
    co_await w->done->async_wait(asio::redirect_error(use_awaitable, ec));
    // From here on a late reply finds no waiter and is dropped.
    waiting.erase(rid);
    if (w->reply.is_null()) {
      answer(504, "application/json", R"({"error":"no reply"})");
      co_return res;
    }
    Json body = w->reply.contains("body") ? w->reply["body"] : Json();
    std::string type = "application/json";
    if (w->reply.contains("headers") && w->reply["headers"].is_object()) {
      std::string t = str(w->reply["headers"], "content-type");
      if (!t.empty()) type = t;
    }
    std::string text;
    // The reverse of the wrapping above. Other bodies go out as JSON text, so a string body keeps
    // its quotes, and null gives an empty body.
    if (body.is_object() && str(body, "_encoding") == "base64") text = decode_base64(str(body, "data"));
    else if (!body.is_null()) text = body.dump();
    // A reply without "status" is answered as 502.
    answer(w->reply.value("status", 502), type, text);
    co_return res;
  }

  awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    {
      http::request_parser<http::string_body> parser;
      // 64 << 20 is 67108864 bytes (64 MiB). Beast's default for requests is 1 MiB, and larger
      // bodies would fail the read. The WebSocket limit below is set to the same size.
      parser.body_limit(64 << 20);
      co_await http::async_read(socket, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      req = parser.release();
    }
    std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      // The socket now belongs to the peer, so from here on even a plain HTTP refusal must be
      // written through ws.next_layer().
      auto p = std::make_shared<Peer>(std::move(socket));
      p->ws.read_message_max(64 << 20);
      if (target.rfind("/connect/manager?service=", 0) == 0) {
        // An empty manager_token turns the check off. The refusal comes before the handshake, so
        // the client sees an ordinary 401.
        if (!manager_token.empty() && std::string(req[http::field::authorization]) != "Bearer " + manager_token) {
          http::response<http::string_body> refused{http::status::unauthorized, req.version()};
          refused.body() = "manager token required";
          refused.prepare_payload();
          co_await http::async_write(p->ws.next_layer(), refused, asio::redirect_error(use_awaitable, ec));
          co_return;
        }
        // Everything after the prefix is the name, taken without percent-decoding; further query
        // parameters would become part of it.
        p->service = target.substr(std::string("/connect/manager?service=").size());
        co_await p->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        co_await run_manager(p);
        co_return;
      }
      if (target.rfind("/socket/", 0) == 0) {
        // "/socket/" and "?secret=" are both 8 characters long. "/socket/stream-a?secret=s1"
        // leaves "stream-a?secret=s1"; the mark is at 8, so the secret starts at 16 and is "s1".
        // It must be the first parameter and runs to the end of the target.
        std::string rest = target.substr(8);
        std::string entry = rest.substr(0, rest.find('?'));
        std::string secret;
        if (size_t q = rest.find("?secret="); q != std::string::npos) secret = rest.substr(q + 8);
        if (!entry_owner.count(entry) || entry_secret[entry] != secret) co_return;  // refused: connection dropped
        p->entry = entry;
        p->upstream_id = "up-" + std::to_string(++next);
        co_await p->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        co_await run_socket(p);
        co_return;
      }
      co_return;
    }
    http::response<http::string_body> res;
    if (target.rfind("/webhook/", 0) == 0) {
      res = co_await webhook(req);
    } else if (target == "/healthz" && req.method() == http::verb::get) {
      res = http::response<http::string_body>{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":true})";
      res.prepare_payload();
    } else {
      res = http::response<http::string_body>{http::status::not_found, req.version()};
      res.prepare_payload();
    }
    // serve reads one request per connection, so the client must be told not to send another on
    // it.
    res.keep_alive(false);
    co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  awaitable<void> accept_loop() {
    while (true) {
      beast::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a webhook waiting for its manager does not hold
      // up new connections.
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

FakeRoutingRelay::FakeRoutingRelay() : FakeRoutingRelay(RelayOptions{}) {}

// The socket is bound and listening before the constructor returns, so a client may connect at
// once. A failure in any of these steps throws.
FakeRoutingRelay::FakeRoutingRelay(RelayOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->manager_token = std::move(options.manager_token);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back from the socket because options.port may be 0. Set before the thread starts and not
  // changed later, so port() needs no lock.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The pending accept gives the io_context work; without it run() would return at once and the
  // thread would end.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The raw pointer is enough because the destructor joins the thread before impl_ is released.
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

FakeRoutingRelay::~FakeRoutingRelay() {
  // run() returns without finishing pending work; calls still waiting for a reply are abandoned,
  // not answered.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeRoutingRelay::port() const { return impl_->port; }

std::vector<RelayWebhookCall> FakeRoutingRelay::webhook_calls() const {
  std::lock_guard g(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> FakeRoutingRelay::frames_from(const std::string& service) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->frames.find(service);
  return it == impl_->frames.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeRoutingRelay::managers() const {
  std::lock_guard g(impl_->mu);
  return impl_->connected;
}

// With shareable true, both entries must also be non-empty, so a grant made afterwards has usable
// ids. With false, a publish is still required: a service that has sent none does not count.
// Returns false when the limit passes.
bool FakeRoutingRelay::wait_published(const std::string& service, bool shareable, std::chrono::milliseconds limit) const {
  std::unique_lock g(impl_->mu);
  return impl_->cv.wait_for(g, limit, [&] {
    auto it = impl_->published.find(service);
    return it != impl_->published.end() && it->second.value("shareable", false) == shareable &&
           (!shareable || (!str(it->second, "api_entry").empty() && !str(it->second, "stream_entry").empty()));
  });
}

}  // namespace testing_support
