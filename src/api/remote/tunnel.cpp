// A remote installation's event stream through the relay's socket endpoint: one WebSocket
// connection and one forwarding task per open stream; each "channel.outbound" frame becomes
// one server-sent event for the interface.
#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include "api/events/events_stream.hpp"
#include "api/remote/common.hpp"
#include "api/remote/remote.hpp"
#include "events/bus.hpp"
#include "net/websocket.hpp"

namespace api::remote {

using bridge_config::BridgeConfig;

namespace {

// The opening of the relay socket waits at most this long.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// The unsubscribe frame of the ending steps waits at most this long to be written.
constexpr auto kUnsubscribeWait = std::chrono::seconds(2);

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Between the forwarding task and the HTTP stream: the events not yet written, bounded like a
// subscriber of the event bus; past the bound the stream closes and the client reconnects.
struct Pipe {
  std::mutex mu;
  std::deque<std::string> frames;
  bool ended = false;
  bool overflowed = false;
  bool reader_gone = false;
  std::function<void()> wake;

  // False when the event cannot be delivered: the reader has gone or has fallen too far behind.
  bool push(std::string frame) {
    std::function<void()> w;
    bool ok = true;
    {
      std::lock_guard g(mu);
      if (reader_gone) return false;
      if (frames.size() >= events::kSubscriberBacklog) {
        overflowed = true;
        frames.clear();
        ok = false;
      } else {
        frames.push_back(std::move(frame));
      }
      w = wake;
    }
    if (w) w();
    return ok;
  }
  void end() {
    std::function<void()> w;
    {
      std::lock_guard g(mu);
      ended = true;
      w = wake;
    }
    if (w) w();
  }
  sse::Pull pull() {
    std::lock_guard g(mu);
    sse::Pull p;
    if (overflowed) {
      p.kind = sse::Pull::Kind::Close;
    } else if (!frames.empty()) {
      p.kind = sse::Pull::Kind::Frame;
      p.frame = std::move(frames.front());
      frames.pop_front();
    } else if (ended) {
      p.kind = sse::Pull::Kind::Close;
    }
    return p;
  }
};

// Held by the stream's source: when the HTTP stream is gone, the source and this go with it.
struct ReaderToken {
  std::shared_ptr<Pipe> pipe;
  ~ReaderToken() {
    std::lock_guard g(pipe->mu);
    pipe->reader_gone = true;
    pipe->frames.clear();
    pipe->wake = nullptr;
  }
};

std::string subscription_frame(const char* type, const std::string& sid, bool with_sid) {
  Json f = Json::object();
  f["type"] = type;
  if (with_sid) f["sid"] = sid;
  return core::json::dump_compact(f);
}

// The server-sent event for one relay frame; none when the frame carries no event or its
// name could not stand in an event field.
std::optional<std::string> event_of(const std::string& text) {
  auto v = core::json::parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto type = v->find("type");
  if (type == v->end() || !type->is_string() || type->get_ref<const std::string&>() != "channel.outbound")
    return std::nullopt;
  auto body_it = v->find("body");
  if (body_it == v->end()) return std::nullopt;
  const Json& body = *body_it;
  Json data = nullptr;
  std::string name = "message";
  if (body.is_object()) {
    if (auto d = body.find("data"); d != body.end()) {
      data = *d;
      if (d->is_string()) {
        if (auto inner = core::json::parse(d->get_ref<const std::string&>()); inner.ok()) data = std::move(*inner);
      }
    }
    if (auto e = body.find("event"); e != body.end() && e->is_string()) name = e->get<std::string>();
  }
  // A line break in the name would start fields of its own in the stream.
  if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return "data: " + core::json::dump_compact(data) + "\nevent: " + name + "\nid: " + std::to_string(unix_ms()) +
         "\n\n";
}

net::ws::ReadResult read_one(net::ws::Connection& conn) {
  auto done = std::make_shared<std::promise<net::ws::ReadResult>>();
  auto got = done->get_future();
  conn.read_next([done](net::ws::ReadResult r) { done->set_value(std::move(r)); });
  return got.get();
}

void forward(const std::shared_ptr<net::ws::Connection>& conn, const std::shared_ptr<Pipe>& pipe,
             const std::string& service, const std::string& sid, std::stop_token stop) {
  {
    std::stop_callback close_on_stop(stop, [conn] { conn->close(); });
    while (true) {
      auto r = read_one(*conn);
      if (r.ended) break;
      if (r.binary) continue;
      auto event = event_of(r.data);
      if (!event) continue;
      if (!pipe->push(std::move(*event))) break;
    }
  }
  // The ending steps, once: unsubscribe (its failure does not matter), the closing line, and
  // the end of the HTTP stream.
  auto written = std::make_shared<std::promise<void>>();
  auto wrote = written->get_future();
  conn->write_async(subscription_frame("unsubscribe", sid, true), [written](bool, const std::string&) { written->set_value(); });
  (void)wrote.wait_for(kUnsubscribeWait);
  log_remote("SSE tunnel for " + service + "/" + sid + " closed");
  conn->close();
  pipe->end();
}

}  // namespace

Response remote_stream_impl(const ApiState& st, const std::string& service, const std::string& sid) {
  auto rec = remote_share(st, service);
  if (!rec) return Response::error(404, "remote app not found");
  auto entry = string_member(*rec, "stream_entry");
  if (!entry) return Response::error(503, "remote app has no stream entry (offline or old version)");
  auto base = BridgeConfig::load(st.app->data_dir()).bridge_url();
  if (!base) return Response::error(503, "bridge not configured");
  if (!st.stream_hub) return Response::error(503, "event streams are not served here");
  std::string url = *base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/socket/" + *entry;
  if (auto secret = string_member(*rec, "api_secret"); secret && !secret->empty()) url += "?secret=" + *secret;

  auto& reg = registry_of(st);
  net::ws::OpenOptions opts;
  opts.limit = std::chrono::duration<double>(kConnectLimit);
  opts.stop = reg.stop_token();
  auto [opened, error] = net::ws::Connection::open(url, opts);
  if (!opened) {
    std::string why = error ? error->text : "unknown error";
    log_remote("socket connect to " + service + " failed: " + why);
    return Response::error(502, "socket connect failed: " + why);
  }
  std::shared_ptr<net::ws::Connection> conn = std::move(opened);
  bool global = sid.empty();
  if (auto sent = conn->write_text(subscription_frame(global ? "subscribe_global" : "subscribe", sid, !global));
      !sent.ok()) {
    log_remote("subscribe send failed: " + sent.error().message);
    conn->close();
    return Response::error(502, "subscribe failed");
  }
  auto pipe = std::make_shared<Pipe>();
  if (!reg.tasks.start([conn, pipe, service, sid](std::stop_token stop) { forward(conn, pipe, service, sid, stop); })) {
    conn->close();
    return Response::error(503, "the server is stopping");
  }
  auto hub = st.stream_hub;
  return Response::event_stream([pipe, hub](std::shared_ptr<StreamWriter> writer) {
    std::shared_ptr<ReaderToken> token(new ReaderToken{pipe});
    sse::Source source;
    source.next = [token] { return token->pipe->pull(); };
    source.on_change = [token](std::function<void()> wake) {
      std::lock_guard g(token->pipe->mu);
      token->pipe->wake = std::move(wake);
    };
    source.heartbeat = false;
    hub->add(std::move(writer), std::move(source));
  });
}

}  // namespace api::remote
