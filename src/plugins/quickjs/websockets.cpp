#include "plugins/quickjs/websockets.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "net/websocket.hpp"

namespace plugins::quickjs {

using core::json::Json;

// What the connection's I/O thread hands to the receiving half: the outcome of the one read
// under way, and the pings and pongs that arrived meanwhile. Nothing is read ahead: a new
// read starts only when a receive asks and none is under way.
struct WsInbox {
  std::mutex mu;
  std::condition_variable_any cv;
  bool reading = false;
  std::optional<net::ws::ReadResult> message;
  std::deque<net::ws::Control> controls;
};

// The connection both halves share; it ends (without a close frame) when the last half goes.
struct WsLink {
  std::shared_ptr<WsInbox> inbox;
  std::unique_ptr<net::ws::Connection> conn;
};

// The sending half: one of a send, a pong reply and the close holds the turn at a time.
struct WsWriter {
  std::shared_ptr<WsLink> link;
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
};

struct WsReader {
  std::shared_ptr<WsLink> link;
};

namespace {

// Pings and pongs kept for receives that have not come yet; a peer flooding them while the
// script does not receive loses the oldest.
constexpr size_t kMaxControls = 1024;

std::string failure(const std::string& error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  return core::json::dump_compact(j);
}

// Waits on the clock until `pred` holds; without a deadline only a stop ends the wait.
bool wait_on(core::Clock& clock, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
             std::stop_token stop, std::optional<core::Clock::time_point> deadline, const std::function<bool()>& pred) {
  if (deadline) return clock.wait_until(cv, lock, stop, *deadline, pred);
  while (!stop.stop_requested())
    if (clock.wait_for(cv, lock, stop, std::chrono::hours(1), pred)) return true;
  return pred();
}

bool take_turn(WsWriter& w, core::Clock& clock, std::stop_token stop) {
  std::unique_lock l(w.mu);
  if (!wait_on(clock, w.cv, l, stop, std::nullopt, [&] { return !w.held; })) return false;
  w.held = true;
  return true;
}

void give_turn(WsWriter& w) {
  {
    std::lock_guard g(w.mu);
    w.held = false;
  }
  w.cv.notify_all();
}

// The outcome of one queued frame, set by the I/O thread: "" when written, else the error.
struct Written {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> error;
  std::function<void(bool, const std::string&)> callback(const std::shared_ptr<Written>& self) {
    return [self](bool ok, const std::string& e) {
      {
        std::lock_guard g(self->mu);
        self->error = ok ? "" : e.empty() ? "write failed" : e;
      }
      self->cv.notify_all();
    };
  }
};

// Queues a frame through `send` and waits for it within `limit`; none when the limit passed.
std::optional<std::string> send_and_wait(const std::function<void(std::function<void(bool, const std::string&)>)>& send,
                                         core::Clock& clock, std::chrono::milliseconds limit, std::stop_token stop) {
  auto w = std::make_shared<Written>();
  const auto deadline = clock.now() + limit;
  send(w->callback(w));
  std::unique_lock l(w->mu);
  if (!clock.wait_until(w->cv, l, stop, deadline, [&] { return w->error.has_value(); })) return std::nullopt;
  return w->error;
}

// Removes the id when it still names this connection.
void forget(WsTable& t, uint64_t id, const std::shared_ptr<WsLink>& link) {
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  if (it != t.map.end() && it->second.writer->link == link) t.map.erase(it);
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The members of a JSON object text whose values are strings, in order; nothing for text that
// is not a JSON object.
std::vector<std::pair<std::string, std::string>> extra_headers(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items())
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  return out;
}

std::string header_problem(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(c); }))
      return "invalid HTTP header name '" + name + "'";
    if (auto bad = net::ws::header_value_error(value)) return *bad;
  }
  return "";
}

std::string message_record(const net::ws::ReadResult& m) {
  Json j = Json::object();
  if (m.close_frame) {
    j["ok"] = true;
    j["kind"] = "close";
    j["data"] = m.close_reason;
  } else if (m.ended) {
    j["ok"] = false;
    j["eof"] = true;
    j["error"] = m.eof ? "connection closed" : m.error;
  } else if (m.binary) {
    j["ok"] = true;
    j["kind"] = "binary";
    j["b64"] = core::base64_encode(m.data);
  } else {
    j["ok"] = true;
    j["kind"] = "text";
    j["data"] = m.data;
  }
  return core::json::dump_compact(j);
}

// An empty pong on the connection of the id, when it is still in the table.
void pong_reply(WsTable& t, uint64_t id, std::stop_token stop) {
  auto w = ws_find_writer(t, id);
  if (!w || !take_turn(*w, *t.clock, stop)) return;
  auto conn = w->link->conn.get();
  (void)send_and_wait([conn](auto done) { conn->pong_async(std::move(done)); }, *t.clock,
                      std::chrono::milliseconds(kWsCloseMs), stop);
  give_turn(*w);
}

}  // namespace

std::string ws_connect(WsTable& t, const std::string& url, const std::string& headers, uint64_t ms,
                       std::stop_token stop) {
  auto uri = boost::urls::parse_uri_reference(url);
  if (!uri) return failure("bad url '" + url + "': " + uri.error().message());
  if (!uri->has_scheme() || (uri->scheme() != "ws" && uri->scheme() != "wss"))
    return failure("unsupported scheme (use ws:// or wss://): '" + url + "'");
  net::ws::OpenOptions o;
  o.headers = extra_headers(headers);
  if (std::string why = header_problem(o.headers); !why.empty()) return failure("request build: " + why);
  const uint64_t limit = std::min(ms, kMaxWsConnectMs);
  o.limit = std::chrono::milliseconds(limit);
  o.max_message_bytes = kMaxWsMessage;
  o.stop = stop;
  o.clock = t.clock;
  auto inbox = std::make_shared<WsInbox>();
  o.on_control = [inbox](net::ws::Control c) {
    {
      std::lock_guard g(inbox->mu);
      if (inbox->controls.size() >= kMaxControls) inbox->controls.pop_front();
      inbox->controls.push_back(c);
    }
    inbox->cv.notify_all();
  };
  auto [conn, err] = net::ws::Connection::open(url, o);
  if (err) {
    switch (err->kind) {
      case net::ws::OpenError::Kind::BadUrl: return failure("bad url '" + url + "': " + err->text);
      case net::ws::OpenError::Kind::BadHeader: return failure("request build: " + err->text);
      case net::ws::OpenError::Kind::TimedOut:
        return failure("ws connect: timed out after " + std::to_string(limit) + "ms");
      default: return failure("ws connect: " + err->text);
    }
  }
  auto link = std::make_shared<WsLink>(WsLink{inbox, std::move(conn)});
  auto writer = std::make_shared<WsWriter>();
  writer->link = link;
  auto reader = std::make_shared<WsReader>(WsReader{link});
  const uint64_t id = t.next.fetch_add(1);
  {
    std::lock_guard g(t.mu);
    t.map[id] = WsEntry{std::move(writer), std::move(reader)};
  }
  Json j = Json::object();
  j["ok"] = true;
  j["id"] = id;
  return core::json::dump_compact(j);
}

WsRecvStart ws_take_reader(WsTable& t, uint64_t id) {
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  if (it == t.map.end()) return {failure("unknown websocket id"), nullptr};
  if (!it->second.reader) return {failure("recv already in flight"), nullptr};
  return {"", std::move(it->second.reader)};
}

std::string ws_recv_taken(WsTable& t, uint64_t id, std::shared_ptr<WsReader> reader, uint64_t ms,
                          std::stop_token stop) {
  auto inbox = reader->link->inbox;
  const auto deadline = t.clock->now() + std::chrono::milliseconds(std::min(ms, kMaxWsRecvMs));
  std::optional<net::ws::Control> control;
  std::optional<net::ws::ReadResult> message;
  {
    std::unique_lock l(inbox->mu);
    auto at_hand = [&] { return !inbox->controls.empty() || inbox->message.has_value(); };
    if (!at_hand() && !inbox->reading) {
      inbox->reading = true;
      reader->link->conn->read_next([inbox](net::ws::ReadResult r) {
        {
          std::lock_guard g(inbox->mu);
          inbox->message = std::move(r);
          inbox->reading = false;
        }
        inbox->cv.notify_all();
      });
    }
    // The controls came before the message that ended the read.
    if (t.clock->wait_until(inbox->cv, l, stop, deadline, at_hand)) {
      if (!inbox->controls.empty()) {
        control = inbox->controls.front();
        inbox->controls.pop_front();
      } else {
        message = std::move(inbox->message);
        inbox->message.reset();
      }
    }
  }
  std::string answer;
  bool finished = false;
  if (control == net::ws::Control::Ping) {
    pong_reply(t, id, stop);
    answer = R"({"ok":true,"kind":"ping"})";
  } else if (control) {
    answer = R"({"ok":true,"kind":"pong"})";
  } else if (message) {
    answer = message_record(*message);
    finished = message->ended;
  } else {
    answer = R"({"ok":false,"timeout":true})";
  }
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  if (it != t.map.end() && it->second.writer->link == reader->link) {
    if (finished) t.map.erase(it);
    else it->second.reader = std::move(reader);
  }
  return answer;
}

std::string ws_recv(WsTable& t, uint64_t id, uint64_t ms, std::stop_token stop) {
  auto start = ws_take_reader(t, id);
  if (!start.reader) return start.answer;
  return ws_recv_taken(t, id, std::move(start.reader), ms, stop);
}

std::shared_ptr<WsWriter> ws_find_writer(WsTable& t, uint64_t id) {
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  return it == t.map.end() ? nullptr : it->second.writer;
}

std::string ws_send_with(WsTable& t, uint64_t id, const std::shared_ptr<WsWriter>& writer, const std::string& text,
                         std::stop_token stop) {
  if (!writer) return failure("unknown websocket id");
  if (!take_turn(*writer, *t.clock, stop)) return failure("stopped");
  auto conn = writer->link->conn.get();
  // The limit starts once this send has the turn.
  auto written = send_and_wait([conn, &text](auto done) { conn->write_async(text, std::move(done)); }, *t.clock,
                               std::chrono::milliseconds(kWsSendMs), stop);
  give_turn(*writer);
  if (!written) {
    forget(t, id, writer->link);
    return failure("websocket send timed out (5s)");
  }
  if (!written->empty()) {
    forget(t, id, writer->link);
    return failure(*written);
  }
  return R"({"ok":true})";
}

std::string ws_send(WsTable& t, uint64_t id, const std::string& text, std::stop_token stop) {
  return ws_send_with(t, id, ws_find_writer(t, id), text, stop);
}

std::shared_ptr<WsWriter> ws_remove(WsTable& t, uint64_t id) {
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  if (it == t.map.end()) return nullptr;
  auto w = std::move(it->second.writer);
  t.map.erase(it);
  return w;
}

void ws_close_writer(std::shared_ptr<WsWriter> writer, core::Clock& clock, std::stop_token stop) {
  if (!writer || !take_turn(*writer, clock, stop)) return;
  auto conn = writer->link->conn.get();
  (void)send_and_wait([conn](auto done) { conn->close_async(std::move(done)); }, clock,
                      std::chrono::milliseconds(kWsCloseMs), stop);
  give_turn(*writer);
}

void ws_close(WsTable& t, uint64_t id, std::stop_token stop) { ws_close_writer(ws_remove(t, id), *t.clock, stop); }

}  // namespace plugins::quickjs
