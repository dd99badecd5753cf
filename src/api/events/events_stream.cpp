#include "api/events/events_stream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/sessions/sessions.hpp"

namespace api::sse {

std::string session_frame(const events::Event& e, int64_t unix_ms) {
  return "data: " + core::json::dump_compact(e.properties) + "\nevent: " + e.type + "\nid: " + std::to_string(unix_ms) +
         "\n\n";
}

std::string global_frame(const events::Event& e) {
  return "data: " + core::json::dump_compact(e.properties) + "\nevent: " + e.type + "\n\n";
}

namespace {

using Clock = core::Clock;

// A stream is not fed while this much of what it was sent still waits for its client.
constexpr size_t kWaitingLimit = 64 * 1024;
// The longest the hub sleeps with nothing due (a bound, not a schedule).
constexpr auto kIdleWait = std::chrono::minutes(10);

struct Entry {
  std::shared_ptr<StreamWriter> writer;
  Source source;
  Clock::time_point heartbeat_due{};
  Clock::time_point last_frame{};
  bool source_open = true;
  bool heartbeat_first = true;  // when both are ready, events and heartbeats take turns
  bool waiting_for_client = false;
  uint64_t pass = 0;  // the last pass of the hub that served it
};

}  // namespace

struct StreamHub::Inner {
  std::shared_ptr<StreamTiming> timing;
  std::mutex mu;
  std::condition_variable_any cv;
  bool woken = false;
  std::vector<uint64_t> ready;
  std::vector<std::pair<uint64_t, Entry>> incoming;
  uint64_t next_id = 0;
  std::atomic<size_t> open{0};
  std::jthread thread;

  void mark(uint64_t id) {
    std::lock_guard g(mu);
    ready.push_back(id);
    woken = true;
    cv.notify_one();
  }
};

namespace {

// Writes what is due and what the source has, until nothing more can go now; false when the
// stream is over.
bool serve(Entry& e, const StreamTiming& timing) {
  Clock& clock = *timing.clock;
  auto send = [&](std::string_view frame) {
    if (!e.writer->write(frame)) return false;
    e.last_frame = clock.now();
    return true;
  };
  while (true) {
    if (e.writer->closed()) return false;
    e.waiting_for_client = e.writer->pending() > kWaitingLimit;
    if (e.waiting_for_client) return true;
    auto now = clock.now();
    if (e.source.heartbeat && e.heartbeat_due <= now && (e.heartbeat_first || !e.source_open)) {
      if (!send(kHeartbeatFrame)) return false;
      // Missed beats (a hub that was held up) are not sent in a burst.
      e.heartbeat_due += timing.heartbeat;
      if (e.heartbeat_due <= now) e.heartbeat_due = now + timing.heartbeat;
      e.heartbeat_first = false;
      continue;
    }
    if (e.last_frame + timing.keep_alive <= now) {
      if (!send(kKeepAliveFrame)) return false;
      continue;
    }
    if (!e.source_open) return true;
    Pull p = e.source.next();
    switch (p.kind) {
      case Pull::Kind::Frame:
        if (!send(p.frame)) return false;
        e.heartbeat_first = true;
        continue;
      case Pull::Kind::Empty:
        e.heartbeat_first = true;
        if (e.source.heartbeat && e.heartbeat_due <= now) continue;
        return true;
      case Pull::Kind::Ended:
        e.source_open = false;
        continue;
      case Pull::Kind::Close:
        e.writer->finish();
        return false;
    }
  }
}

Clock::time_point due(const Entry& e, const StreamTiming& timing) {
  if (e.waiting_for_client) return Clock::time_point::max();  // the emptied queue wakes it
  if (!e.source.heartbeat) return e.last_frame + timing.keep_alive;
  return std::min(e.heartbeat_due, e.last_frame + timing.keep_alive);
}

void pump(std::stop_token stop, std::weak_ptr<StreamHub::Inner> weak, StreamHub::Inner* in) {
  std::unordered_map<uint64_t, Entry> entries;
  uint64_t pass = 0;
  Clock::time_point next = Clock::time_point::max();
  while (!stop.stop_requested()) {
    std::vector<std::pair<uint64_t, Entry>> fresh;
    std::vector<uint64_t> ready;
    Clock& clock = *in->timing->clock;
    {
      std::unique_lock lock(in->mu);
      if (!in->woken) {
        auto bound = clock.now() + kIdleWait;
        clock.wait_until(in->cv, lock, stop, std::min(next, bound), [in] { return in->woken; });
      }
      in->woken = false;
      fresh.swap(in->incoming);
      ready.swap(in->ready);
    }
    if (stop.stop_requested()) break;
    ++pass;
    const StreamTiming& timing = *in->timing;
    auto begin = clock.now();
    for (auto& [id, e] : fresh) {
      e.heartbeat_due = begin;
      e.last_frame = begin;
      auto wake = [weak, id = id] {
        if (auto hub = weak.lock()) hub->mark(id);
      };
      e.writer->on_change(wake);
      if (e.source.on_change) e.source.on_change(wake);
      entries.emplace(id, std::move(e));
      ready.push_back(id);
    }
    for (uint64_t id : ready) {
      auto it = entries.find(id);
      if (it == entries.end() || it->second.pass == pass) continue;
      it->second.pass = pass;
      if (!serve(it->second, timing)) entries.erase(it);
    }
    next = Clock::time_point::max();
    auto now = clock.now();
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = it->second;
      if (e.pass != pass && due(e, timing) <= now) {
        e.pass = pass;
        if (!serve(e, timing)) {
          it = entries.erase(it);
          continue;
        }
      }
      next = std::min(next, due(e, timing));
      ++it;
    }
    in->open = entries.size();
  }
  // The handler state is gone: its streams end.
  for (auto& [id, e] : entries) e.writer->finish();
  in->open = 0;
}

}  // namespace

StreamHub::StreamHub(std::shared_ptr<StreamTiming> timing) : inner_(std::make_shared<Inner>()) {
  inner_->timing = std::move(timing);
}

StreamHub::~StreamHub() {
  if (inner_->thread.joinable()) {
    inner_->thread.request_stop();
    inner_->thread.join();
  }
}

void StreamHub::add(std::shared_ptr<StreamWriter> writer, Source source) {
  std::lock_guard g(inner_->mu);
  Entry e;
  e.writer = std::move(writer);
  e.source = std::move(source);
  inner_->incoming.emplace_back(inner_->next_id++, std::move(e));
  inner_->woken = true;
  if (!inner_->thread.joinable()) {
    std::weak_ptr<Inner> weak = inner_;
    Inner* raw = inner_.get();
    inner_->thread = std::jthread([weak, raw](std::stop_token stop) { pump(stop, weak, raw); });
  }
  inner_->cv.notify_one();
}

size_t StreamHub::open_streams() const { return inner_->open.load(); }

}  // namespace api::sse

namespace api::sessions {

namespace {

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Response stream_events(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  if (!st.app->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(sid).has_value(); })) {
    return Response::error(404, "Session not found");
  }
  if (!st.stream_hub) return Response::error(503, "event streams are not served here");
  auto rx = std::make_shared<core::Receiver<events::Event>>(st.app->bus().subscribe(sid));
  auto app = st.app;
  auto hub = st.stream_hub;
  return Response::event_stream([rx, app, hub, sid](std::shared_ptr<StreamWriter> writer) {
    sse::Source source;
    source.next = [rx, app, sid] {
      sse::Pull p;
      if (auto e = rx->try_recv()) {
        p.kind = sse::Pull::Kind::Frame;
        p.frame = sse::session_frame(*e, unix_ms());
        return p;
      }
      if (!rx->is_finished()) return p;  // nothing yet
      // The bus ends a queue in two cases: the session was deleted (the stream goes on
      // with heartbeats only), or the reader fell too far behind and its queue was cut off
      // to bound memory; then the stream closes so that the client reconnects.
      bool exists = app->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(sid).has_value(); });
      p.kind = exists ? sse::Pull::Kind::Close : sse::Pull::Kind::Ended;
      return p;
    };
    source.on_change = [rx](std::function<void()> wake) { rx->on_change(std::move(wake)); };
    hub->add(std::move(writer), std::move(source));
  });
}

Response stream_all_events(const ApiState& st, Request&) {
  if (!st.stream_hub) return Response::error(503, "event streams are not served here");
  auto rx = std::make_shared<core::BroadcastReceiver<events::Event>>(st.app->bus().subscribe_global());
  auto hub = st.stream_hub;
  return Response::event_stream([rx, hub](std::shared_ptr<StreamWriter> writer) {
    sse::Source source;
    source.next = [rx] {
      using K = core::BroadcastRecv<events::Event>::Kind;
      sse::Pull p;
      auto r = rx->try_recv();
      // A receiver that fell behind skips what the full channel overwrote, without a frame.
      while (r.kind == K::Lagged) r = rx->try_recv();
      if (r.kind == K::Value) {
        p.kind = sse::Pull::Kind::Frame;
        p.frame = sse::global_frame(*r.value);
      } else if (r.kind == K::Closed) {
        p.kind = sse::Pull::Kind::Ended;
      }
      return p;
    };
    source.on_change = [rx](std::function<void()> wake) { rx->on_change(std::move(wake)); };
    hub->add(std::move(writer), std::move(source));
  });
}

}  // namespace api::sessions
