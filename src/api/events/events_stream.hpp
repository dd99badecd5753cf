// The two server-sent event streams: a session's events and the process-wide broadcast,
// each merged with a heartbeat and wrapped in a keep-alive comment. The stream loop is
// shared and takes its clock and intervals from StreamTiming.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "events/bus.hpp"

namespace api::sse {

inline constexpr std::string_view kHeartbeatFrame = "event: __heartbeat\n\n";
inline constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";

// "data: <compact properties>\nevent: <type>\nid: <ms>\n\n".
std::string session_frame(const events::Event& e, int64_t unix_ms);
// "data: <compact properties>\nevent: <type>\n\n".
std::string global_frame(const events::Event& e);

// What the event source of a stream gives when asked for its next frame.
struct Pull {
  enum class Kind {
    Frame,    // `frame` is ready to send
    Timeout,  // nothing before the deadline
    Ended,    // the source is finished; heartbeats go on
    Close,    // the stream is to end (the client reconnects)
  } kind = Kind::Timeout;
  std::string frame;
};
// Waits until the deadline (on the timing's clock) for the source's next frame.
using Source = std::function<Pull(core::Clock& clock, core::Clock::time_point deadline, std::stop_token stop)>;

// Writes the source's frames, a heartbeat at once and then every `heartbeat`, and a
// keep-alive comment whenever `keep_alive` passes without a frame, until the client goes,
// the server stops or the source asks to close.
void run_stream(StreamSink& sink, const StreamTiming& timing, const Source& source);

}  // namespace api::sse
