#include "api/events/events_stream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "api/sessions/sessions.hpp"

namespace api::sse {

std::string session_frame(const events::Event& e, int64_t unix_ms) {
  return "data: " + core::json::dump_compact(e.properties) + "\nevent: " + e.type + "\nid: " + std::to_string(unix_ms) +
         "\n\n";
}

std::string global_frame(const events::Event& e) {
  return "data: " + core::json::dump_compact(e.properties) + "\nevent: " + e.type + "\n\n";
}

void run_stream(StreamSink& sink, const StreamTiming& timing, const Source& source) {
  core::Clock& clock = *timing.clock;
  const std::stop_token stop = sink.stop_token();
  auto heartbeat_due = clock.now();
  auto last_frame = clock.now();
  bool source_open = true;
  bool heartbeat_first = true;  // when both are ready, events and heartbeats take turns

  auto send = [&](std::string_view frame) {
    if (!sink.write(frame)) return false;
    last_frame = clock.now();
    return true;
  };

  while (!stop.stop_requested()) {
    auto now = clock.now();
    if (heartbeat_due <= now && (heartbeat_first || !source_open)) {
      if (!send(kHeartbeatFrame)) return;
      // Missed beats (a write that blocked for a long time) are not sent in a burst.
      heartbeat_due += timing.heartbeat;
      if (heartbeat_due <= now) heartbeat_due = now + timing.heartbeat;
      heartbeat_first = false;
      continue;
    }
    if (last_frame + timing.keep_alive <= now) {
      if (!send(kKeepAliveFrame)) return;
      continue;
    }
    // An event that is already waiting goes out without a wait; otherwise wait for one
    // until the next heartbeat or keep-alive is due.
    auto deadline = std::min(heartbeat_due <= now ? now : heartbeat_due, last_frame + timing.keep_alive);
    if (source_open) {
      Pull p = source(clock, deadline, stop);
      switch (p.kind) {
        case Pull::Kind::Frame:
          if (!send(p.frame)) return;
          heartbeat_first = true;
          break;
        case Pull::Kind::Timeout:
          heartbeat_first = true;
          break;
        case Pull::Kind::Ended:
          source_open = false;
          break;
        case Pull::Kind::Close:
          return;
      }
    } else {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      clock.wait_until(cv, lock, stop, deadline, [] { return false; });
    }
  }
}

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
  auto rx = std::make_shared<core::Receiver<events::Event>>(st.app->bus().subscribe(sid));
  auto app = st.app;
  auto timing = st.streams;
  return Response::event_stream([rx, app, timing, sid](StreamSink& sink) {
    sse::Source source = [rx, app, sid](core::Clock& clock, core::Clock::time_point deadline, std::stop_token stop) {
      sse::Pull p;
      if (auto e = rx->recv_until(clock, deadline, stop)) {
        p.kind = sse::Pull::Kind::Frame;
        p.frame = sse::session_frame(*e, unix_ms());
        return p;
      }
      if (!rx->is_finished()) return p;  // time-out
      // The bus ends a queue in two cases: the session was deleted (the stream goes on
      // with heartbeats only), or the reader fell too far behind and its queue was cut off
      // to bound memory; then the stream closes so that the client reconnects.
      bool exists = app->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(sid).has_value(); });
      p.kind = exists ? sse::Pull::Kind::Close : sse::Pull::Kind::Ended;
      return p;
    };
    sse::run_stream(sink, *timing, source);
  });
}

Response stream_all_events(const ApiState& st, Request&) {
  auto rx = std::make_shared<core::BroadcastReceiver<events::Event>>(st.app->bus().subscribe_global());
  auto timing = st.streams;
  return Response::event_stream([rx, timing](StreamSink& sink) {
    sse::Source source = [rx](core::Clock& clock, core::Clock::time_point deadline, std::stop_token stop) {
      using K = core::BroadcastRecv<events::Event>::Kind;
      sse::Pull p;
      auto r = rx->recv_until(clock, deadline, stop);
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
    sse::run_stream(sink, *timing, source);
  });
}

}  // namespace api::sessions
