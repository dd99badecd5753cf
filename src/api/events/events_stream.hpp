// The two server-sent event streams: a session's events and the process-wide broadcast,
// each merged with a heartbeat and wrapped in a keep-alive comment. Every open stream of one
// handler state is served by one thread, the stream hub: a stream holds no thread of its own
// while it waits for events, so thousands of open streams cost memory, not threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    Frame,  // `frame` is ready to send
    Empty,  // nothing yet
    Ended,  // the source is finished; heartbeats go on
    Close,  // the stream is to end (the client reconnects)
  } kind = Kind::Empty;
  std::string frame;
};

// A stream's source of frames. `next` never waits; `on_change` registers the call that says
// the source may have something new (it runs on the sender's thread and must be quick).
struct Source {
  std::function<Pull()> next;
  std::function<void(std::function<void()>)> on_change;
  // Off for streams whose protocol has no heartbeat frame; the keep-alive comment stays.
  bool heartbeat = true;
};

// Writes each stream's frames, a heartbeat at once and then every `heartbeat`, and a
// keep-alive comment whenever `keep_alive` passes without a frame, until the client goes, the
// server stops or the source asks to close; all on one thread, started with the first stream.
// A stream whose client reads slowly is not fed while much of what it was sent still waits:
// its source keeps the rest (the event bus cuts off a reader that falls too far behind).
class StreamHub {
 public:
  explicit StreamHub(std::shared_ptr<StreamTiming> timing);
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  void add(std::shared_ptr<StreamWriter> writer, Source source);
  // Streams being served now.
  size_t open_streams() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace api::sse
