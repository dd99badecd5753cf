/*
 * Gives endpoint scripts WebSocket connections behind numeric handles, with answers as JSON texts.
 * Connecting checks the URL's origin against an allow list, starts one task thread and returns
 * before the connection is open. Sends put frames in the handle's outbound queue, which the task
 * writes out; received frames go from the connection's I/O thread into a process-wide inbox, where
 * receives take them. Each of the three tables has its own mutex, and so has each Conn. Where
 * these nest, connections_mu comes before Conn::mu and inbox_mu before closed_mu.
 */
#include "skills/embedded/ws.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "net/websocket.hpp"
#include "skills/embedded/helpers.hpp"

namespace skills::embedded {

using core::json::Json;

namespace {

// Guards the slot below: clock_slot takes no lock itself, so its callers hold this one.
std::mutex clock_mu;
std::shared_ptr<core::Clock>& clock_slot() {
  static std::shared_ptr<core::Clock> c = core::system_clock();
  return c;
}

// The state one handle's entry, its sends and receives and its connection task share.
struct Conn {
  // Held for every change of the fields below. One cv serves both the task and the calls waiting
  // for the opening, so wake-ups use notify_all.
  std::mutex mu;
  std::condition_variable_any cv;
  // The ready signal: true once open; `released` once the task no longer writes it.
  bool ready = false;
  bool released = false;
  // The outbound queue: frames to send; `receiver_closed` once the task has ended, and
  // `senders_gone` once every sender (the entry's and those of sends under way) is released.
  std::deque<std::string> out;
  bool receiver_closed = false;
  bool senders_gone = false;
  // What the connection's I/O thread hands to the task.
  std::deque<net::ws::ReadResult> incoming;
};

// The sending end of a handle's outbound queue; the last copy released closes the queue.
struct Sender {
  std::shared_ptr<Conn> conn;
  explicit Sender(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  // Takes Conn::mu, which is not recursive: a thread that holds it must not release the last copy.
  ~Sender() {
    {
      std::lock_guard g(conn->mu);
      conn->senders_gone = true;
    }
    conn->cv.notify_all();
  }
};

// Both members lead to the same Conn, but only `outbound` keeps the queue open. A receive copies
// just `ready`, so its waiting does not delay a close; a send copies the whole entry.
struct WsEntry {
  std::shared_ptr<Sender> outbound;
  std::shared_ptr<Conn> ready;
};

std::mutex connections_mu;
std::map<uint32_t, WsEntry>& connections() {
  static std::map<uint32_t, WsEntry> m;
  return m;
}
std::mutex inbox_mu;
std::map<uint32_t, std::deque<std::string>>& inbox() {
  static std::map<uint32_t, std::deque<std::string>> m;
  return m;
}
std::mutex closed_mu;
std::set<uint32_t>& closed() {
  static std::set<uint32_t> s;
  return s;
}

// Runs f under connections_mu and passes its result on. f must not call with_ws again, since the
// mutex is not recursive.
template <class F>
decltype(auto) with_ws(F&& f) {
  std::lock_guard g(connections_mu);
  return f(connections());
}

std::string answer(Json j) { return core::json::dump_compact(j); }
std::string error_answer(const std::string& text) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = text;
  return answer(std::move(j));
}
std::string kind_answer(const char* kind) {
  Json j = Json::object();
  j["ok"] = true;
  j["kind"] = kind;
  return answer(std::move(j));
}
// Frames may hold arbitrary bytes, which a JSON string cannot carry, hence base64: the frame "hi"
// is answered as "aGk=".
std::string data_answer(const std::string& frame) {
  Json j = Json::object();
  j["ok"] = true;
  j["kind"] = "data";
  j["b64"] = core::base64_encode(frame);
  return answer(std::move(j));
}

std::optional<std::string> pop_frame(uint32_t handle) {
  std::lock_guard g(inbox_mu);
  auto it = inbox().find(handle);
  if (it == inbox().end() || it->second.empty()) return std::nullopt;
  std::string f = std::move(it->second.front());
  it->second.pop_front();
  return f;
}

// Woken by every queued frame and every closed mark, so that a waiting receive answers at
// once instead of at its next look.
std::condition_variable_any& inbox_cv() {
  static std::condition_variable_any cv;
  return cv;
}

void push_frame(uint32_t handle, std::string frame) {
  {
    std::lock_guard g(inbox_mu);
    auto& q = inbox()[handle];
    // The newest frame is the one lost: with 1024 waiting, the 1025th is dropped. No wake-up is
    // needed then, as the queue already has frames to take.
    if (q.size() >= kWsInboxLimit) return;
    q.push_back(std::move(frame));
  }
  inbox_cv().notify_all();
}

// Wakes everyone who waits on the connection. A failed opening passes false; the end of an open
// connection passes no value, so `ready` stays true and a later send can tell "socket closed" from
// "connect failed".
void release_writer(Conn& c, std::optional<bool> value) {
  {
    std::lock_guard g(c.mu);
    if (value) c.ready = *value;
    c.released = true;
    c.receiver_closed = true;
  }
  c.cv.notify_all();
}

// Drives one connection: opening within the limit, then frames both ways until either side
// ends it. A stop (the endpoint call is over) drops it where it stands.
void connection_task(std::stop_token stop, std::shared_ptr<Conn> conn, std::string url,
                     std::vector<std::pair<std::string, std::string>> headers, uint32_t handle) {
  auto clock = ws_clock();
  // Two things can cut the opening short, the end of the endpoint call and the timer. Both go
  // through this one source, and `timed_out` records which it was for the log line.
  std::stop_source opening;
  std::stop_callback on_stop(stop, [&] { opening.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::jthread timer([&](std::stop_token ts) {
    if (clock->sleep_for(kWsOpenLimit, ts)) {
      timed_out = true;
      opening.request_stop();
    }
  });
  net::ws::OpenOptions opts;
  opts.headers = std::move(headers);
  opts.max_message_bytes = kWsMaxMessage;
  opts.stop = opening.get_token();
  auto [c, err] = net::ws::Connection::open(url, opts);
  timer.request_stop();
  // After the join the timer thread can no longer touch `timed_out`, so the value read below is
  // final.
  timer.join();
  if (!c) {
    if (!stop.stop_requested()) {
      if (timed_out) std::fprintf(stderr, "[tv.ws] %s: connect timeout\n", url.c_str());
      else std::fprintf(stderr, "[tv.ws] %s: connect failed: %s\n", url.c_str(), err ? err->text.c_str() : "unknown error");
    }
    // The table entry stays and no closed mark is set: later sends find the Conn and answer
    // "connect failed", and receives answer "closed".
    release_writer(*conn, false);
    return;
  }
  {
    std::lock_guard g(conn->mu);
    conn->ready = true;
  }
  conn->cv.notify_all();

  // Frames go into the handle's queue straight from the connection's I/O thread, which then
  // asks for the next one; only the end of the stream is handed to this task.
  struct Reader {
    // A plain pointer, so the handler does not own the connection; the task holds it until its
    // loop is over.
    net::ws::Connection* c;
    std::shared_ptr<Conn> conn;
    uint32_t handle;
    void operator()(net::ws::ReadResult r) const {
      if (!r.ended) {
        push_frame(handle, std::move(r.data));
        // The next read is asked for only after this frame is queued, which keeps frames in order
        // of arrival.
        c->read_next(*this);
        return;
      }
      {
        std::lock_guard g(conn->mu);
        conn->incoming.push_back(std::move(r));
      }
      conn->cv.notify_all();
    }
  };
  c->read_next(Reader{c.get(), conn, handle});
  thread_local std::minstd_rand coin{std::random_device{}()};
  bool ended = false;
  while (!ended) {
    std::unique_lock lock(conn->mu);
    // Also returns when a stop is requested. That is checked first below, so frames still queued
    // at a stop are not written.
    conn->cv.wait(lock, stop, [&] { return !conn->out.empty() || !conn->incoming.empty() || conn->senders_gone; });
    if (stop.stop_requested()) break;
    bool have_out = !conn->out.empty(), have_in = !conn->incoming.empty();
    // With both sides waiting, either may go first, chosen afresh each time.
    bool take_in = have_in && (!have_out || (coin() & 1));
    if (take_in) {
      net::ws::ReadResult r = std::move(conn->incoming.front());
      conn->incoming.pop_front();
      lock.unlock();
      ended = r.ended;
    } else if (have_out) {
      // Queued frames go before the senders_gone case, so what a script sent just before closing
      // its handle is still handed to the connection.
      std::string frame = std::move(conn->out.front());
      conn->out.pop_front();
      lock.unlock();
      // The callback holds its own reference to the Conn, since it may run after this task has let
      // go. A failed write is queued like an end of the stream and so ends the loop.
      c->write_async(std::move(frame), [conn](bool ok, const std::string& error) {
        if (ok) return;
        {
          std::lock_guard g(conn->mu);
          conn->incoming.push_back(net::ws::ReadResult{true, error, {}, false});
        }
        conn->cv.notify_all();
      }, true);
    } else {
      ended = true;  // every sender is gone: the script closed the handle
    }
  }
  // Conn::mu is free here, as the loop's lock has gone out of scope; erasing the entry may run
  // ~Sender, which takes it.
  if (!stop.stop_requested()) ws_mark_closed(handle);
  c.reset();  // drops the connection without a close message from this side
  release_writer(*conn, std::nullopt);
}

}  // namespace

// A null clock brings back the system clock.
void set_ws_clock(std::shared_ptr<core::Clock> clock) {
  std::lock_guard g(clock_mu);
  clock_slot() = clock ? std::move(clock) : core::system_clock();
}

std::shared_ptr<core::Clock> ws_clock() {
  std::lock_guard g(clock_mu);
  return clock_slot();
}

struct WsScope::Impl {
  std::mutex mu;
  std::vector<std::jthread> tasks;
};

WsScope::WsScope() : impl_(std::make_unique<Impl>()) {}
WsScope::~WsScope() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  // All tasks are told to stop before the first join, so they wind down side by side and not one
  // after another.
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

// Gives two empty strings for text that does not parse. For ws and wss the port appears only when
// it is not the default: wss with port 8443 keeps ":8443", while wss with 443 or no port gives the
// bare host.
std::pair<std::string, std::string> ws_origin_forms(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return {};
  boost::urls::url_view u = *r;
  std::string scheme(u.scheme());
  std::string host(u.encoded_host());
  int port = -1;
  if (u.has_port() && !u.port().empty()) port = static_cast<int>(u.port_number());
  else if (scheme == "ws" || scheme == "http") port = 80;
  else if (scheme == "wss" || scheme == "https") port = 443;
  else if (scheme == "ftp") port = 21;
  std::string sock;
  if (scheme == "ws" && port != 80) sock = "ws://" + host + ":" + std::to_string(port);
  else if (scheme == "wss" && port != 443) sock = "wss://" + host + ":" + std::to_string(port);
  else sock = scheme + "://" + host;
  std::string web = sock;
  if (auto p = web.find("wss://"); p != std::string::npos) web.replace(p, 6, "https://");
  if (auto p = web.find("ws://"); p != std::string::npos) web.replace(p, 5, "http://");
  return {sock, web};
}

// Draws random numbers until one is neither 0 nor in the entry table. The number is not reserved
// here; ws_connect adds the entry.
uint32_t ws_alloc_handle() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return with_ws([&](auto& m) {
    for (;;) {
      uint32_t h = static_cast<uint32_t>(gen());
      if (h != 0 && !m.count(h)) return h;
    }
  });
}

void ws_mark_closed(uint32_t handle) {
  with_ws([&](auto& m) { m.erase(handle); });
  {
    std::lock_guard g(closed_mu);
    closed().insert(handle);
  }
  { std::lock_guard g(inbox_mu); }  // a receive checking its queue sees the mark or the wake-up
  inbox_cv().notify_all();
}

size_t ws_queued(uint32_t handle) {
  std::lock_guard g(inbox_mu);
  auto it = inbox().find(handle);
  return it == inbox().end() ? 0 : it->second.size();
}

bool ws_is_closed(uint32_t handle) {
  std::lock_guard g(closed_mu);
  return closed().count(handle) > 0;
}

void ws_clear_closed(uint32_t handle) {
  std::lock_guard g(closed_mu);
  closed().erase(handle);
}

std::string ws_connect(WsScope& scope, const std::vector<std::string>& allowed, const std::string& url,
                       std::string_view headers_json) {
  Json hdrs = Json::object();
  // Header text that is not valid JSON counts as no headers; the connection still goes ahead.
  if (auto p = core::json::parse(headers_json); p.ok()) hdrs = std::move(p.value());
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return error_answer("tv.wsConnect: bad url '" + url + "': " + parsed.error().message());
  auto [sock, web] = ws_origin_forms(url);
  // Either form may be listed, so an https entry also admits the wss URL of the same host and
  // port. The comparison is of whole strings, without wildcards.
  if (std::find(allowed.begin(), allowed.end(), sock) == allowed.end() &&
      std::find(allowed.begin(), allowed.end(), web) == allowed.end())
    return error_answer("tv.wsConnect: origin not allowed: " + sock);
  std::string scheme(parsed->scheme());
  if (scheme == "ws" || scheme == "wss")
    if (auto req = net::ws::parse_url(url); !req.ok())
      return error_answer("tv.wsConnect: request build: " + req.error().message);
  std::vector<std::pair<std::string, std::string>> headers;
  if (hdrs.is_object())
    for (auto it = hdrs.begin(); it != hdrs.end(); ++it) {
      // A value that is not a string becomes an empty one. A name or value that fails the checks
      // below drops only that header, without an error.
      std::string value = it.value().is_string() ? it.value().get<std::string>() : std::string();
      if (!is_token(it.key()) || !header_value_ok(value)) continue;
      headers.push_back({it.key(), value});
    }

  auto conn = std::make_shared<Conn>();
  uint32_t handle = ws_alloc_handle();
  {
    std::lock_guard g(scope.impl().mu);
    // The jthread passes its own stop token as the first argument; this is the one ~WsScope
    // requests.
    scope.impl().tasks.emplace_back(connection_task, conn, url, std::move(headers), handle);
  }
  // Creates the first Sender. `senders_gone` starts as false, so a task that runs before this line
  // does not take the handle for closed.
  with_ws([&](auto& m) { m[handle] = WsEntry{std::make_shared<Sender>(conn), conn}; });
  Json j = Json::object();
  j["ok"] = true;
  j["handle"] = handle;
  return answer(std::move(j));
}

// Waits for the opening, then queues the frame. An "ok" means queued for the task, not written to
// the network.
std::string ws_send(uint32_t handle, std::string data, std::stop_token stop) {
  auto entry = with_ws([&](auto& m) -> std::optional<WsEntry> {
    auto it = m.find(handle);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!entry) return error_answer("tv.wsSend: unknown handle " + std::to_string(handle));
  Conn& c = *entry->ready;
  // Declared after `entry`, so on the early returns the mutex is released before the entry, whose
  // ~Sender may need it.
  std::unique_lock lock(c.mu);
  bool settled = ws_clock()->wait_for(c.cv, lock, stop, kWsOpenLimit, [&] { return c.ready || c.released; });
  if (!settled) return error_answer("tv.wsSend: connect timeout");
  // Tested before `receiver_closed`, because a failed opening sets that flag too.
  if (!c.ready) return error_answer("tv.wsSend: connect failed");
  if (c.receiver_closed) return error_answer("tv.wsSend: socket closed");
  c.out.push_back(std::move(data));
  lock.unlock();
  c.cv.notify_all();
  entry.reset();  // may close the queue when the script closed the handle meanwhile
  Json j = Json::object();
  j["ok"] = true;
  return answer(std::move(j));
}

// Takes no closed mark and reports no error; on an empty result the caller still needs ws_recv for
// the final answer.
std::optional<std::string> ws_recv_ready(uint32_t handle) {
  auto conn = with_ws([&](auto& m) -> std::shared_ptr<Conn> {
    auto it = m.find(handle);
    return it == m.end() ? nullptr : it->second.ready;
  });
  if (!conn) return std::nullopt;
  {
    std::lock_guard g(conn->mu);
    if (!conn->ready) return std::nullopt;
  }
  if (auto f = pop_frame(handle)) return data_answer(*f);
  return std::nullopt;
}

// Waits in two steps: first for the opening, then for a frame or the closed mark. The timeout
// starts after the first, so 500 ms on a connection that needs 3 s to open can take 3.5 s.
std::string ws_recv(uint32_t handle, uint64_t timeout_ms, std::stop_token stop) {
  auto conn = with_ws([&](auto& m) -> std::shared_ptr<Conn> {
    auto it = m.find(handle);
    return it == m.end() ? nullptr : it->second.ready;
  });
  if (!conn) {
    if (ws_is_closed(handle)) return kind_answer("closed");
    return error_answer("tv.wsRecv: unknown handle " + std::to_string(handle));
  }
  auto clock = ws_clock();
  bool ready;
  {
    std::unique_lock lock(conn->mu);
    clock->wait_for(conn->cv, lock, stop, kWsOpenLimit, [&] { return conn->ready || conn->released; });
    ready = conn->ready;
  }
  conn.reset();
  if (!ready) {
    ws_clear_closed(handle);
    return kind_answer("closed");
  }
  // Raises short timeouts to 100 ms, so 0 waits 100 ms. The cap of 2^40 ms, about 35 years, keeps
  // the addition to the current time from overflowing.
  auto wait = std::max<uint64_t>(timeout_ms, 100);
  auto deadline = clock->now() + std::chrono::milliseconds(std::min<uint64_t>(wait, uint64_t{1} << 40));
  std::unique_lock lock(inbox_mu);
  // Does what pop_frame does, but under the lock already held; calling pop_frame here would lock
  // inbox_mu twice.
  auto take = [&]() -> std::optional<std::string> {
    auto it = inbox().find(handle);
    if (it == inbox().end() || it->second.empty()) return std::nullopt;
    std::string f = std::move(it->second.front());
    it->second.pop_front();
    return f;
  };
  for (;;) {
    // Looks for frames before the mark, so a receive already waiting here gets what arrived before
    // the connection ended.
    if (auto f = take()) return data_answer(*f);
    if (ws_is_closed(handle)) {
      lock.unlock();
      // The mark is used up by this answer. As the entry is gone too, the next receive on the
      // handle answers "unknown handle".
      ws_clear_closed(handle);
      return kind_answer("closed");
    }
    auto now = clock->now();
    if (now >= deadline) return kind_answer("timeout");
    // Looks again at least every poll interval, and at once when a frame or the mark comes.
    auto until = std::min(deadline, now + kWsRecvPoll);
    clock->wait_until(inbox_cv(), lock, stop, until, [&] {
      auto it = inbox().find(handle);
      return (it != inbox().end() && !it->second.empty()) || ws_is_closed(handle);
    });
    // A stop is answered like an expired timeout, without taking a frame.
    if (stop.stop_requested()) return kind_answer("timeout");
  }
}

// Discards unread frames and sets no mark itself; a running task does that once it finds its queue
// closed and empty.
void ws_close(uint32_t handle) {
  std::optional<WsEntry> gone;
  with_ws([&](auto& m) {
    auto it = m.find(handle);
    if (it == m.end()) return;
    gone = std::move(it->second);
    m.erase(it);
  });
  // Released outside connections_mu. A send under way may hold another copy, and the queue then
  // closes when that send lets go.
  gone.reset();
  std::lock_guard g(inbox_mu);
  inbox().erase(handle);
}

// Sets the marks at once and does not wait for the tasks to notice the close.
void ws_close_marked(const std::vector<uint32_t>& handles) {
  for (uint32_t h : handles) {
    ws_close(h);
    std::lock_guard g(closed_mu);
    closed().insert(h);
  }
  { std::lock_guard g(inbox_mu); }
  // As in ws_mark_closed, the empty lock makes sure a receive that looked before the marks were
  // set is already waiting when this wakes it.
  inbox_cv().notify_all();
}

}  // namespace skills::embedded
